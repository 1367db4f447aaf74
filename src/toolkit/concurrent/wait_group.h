// WaitGroup: waits for a counted set of routines to finish.
//
// Add(n) raises the count before the routines start, Done lowers it by one when one ends,
// Wait returns once the count is 0 (at once when it already is). A count below 0 is a fault
// of the caller: Add/Done throw std::logic_error("negative WaitGroup counter").
// Thread safety: any thread. Done is the last touch of the group by its caller, so the
// waiter may destroy the group as soon as Wait returns.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "toolkit/base/mutex.h"

namespace toolkit::concurrent {

class WaitGroup {
 public:
  void Add(std::int64_t n);
  void Done() { Add(-1); }
  void Wait();

 private:
  toolkit::base::Mutex mu_;
  std::condition_variable zero_;
  std::int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace toolkit::concurrent
