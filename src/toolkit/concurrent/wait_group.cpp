#include "toolkit/concurrent/wait_group.h"

#include <stdexcept>

namespace toolkit::concurrent {

void WaitGroup::Add(std::int64_t n) {
  toolkit::base::MutexLock guard(mu_);
  if (count_ + n < 0) throw std::logic_error("negative WaitGroup counter");
  count_ += n;
  // Notified under the lock: a waiter cannot return, and destroy the group, before this
  // call has let go of it.
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  toolkit::base::MutexLock guard(mu_);
  guard.Wait(zero_, [this]() REQUIRES(mu_) { return count_ == 0; });
}

}  // namespace toolkit::concurrent
