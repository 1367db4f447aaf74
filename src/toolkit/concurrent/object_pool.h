// ObjectPool: spare objects for reuse, made by a maker function when none is spare.
//
// Get hands out a spare object or a new one; Put takes one back. The pool keeps at most
// maxIdle spares and lets the rest go (destroyed with their last holder). Objects are not
// reset here: users prepare what they take.
// Thread safety: any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "toolkit/base/mutex.h"

namespace toolkit::concurrent {

template <class T>
class ObjectPool {
 public:
  using Maker = std::function<std::shared_ptr<T>()>;

  ObjectPool(Maker make, std::size_t maxIdle) : make_(std::move(make)), maxIdle_(maxIdle) {}

  std::shared_ptr<T> Get() {
    {
      toolkit::base::MutexLock guard(mu_);
      if (!idle_.empty()) {
        std::shared_ptr<T> obj = std::move(idle_.back());
        idle_.pop_back();
        return obj;
      }
    }
    return make_();
  }

  void Put(std::shared_ptr<T> obj) {
    toolkit::base::MutexLock guard(mu_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(obj));
  }

  std::size_t IdleCount() const {
    toolkit::base::MutexLock guard(mu_);
    return idle_.size();
  }

 private:
  const Maker make_;
  const std::size_t maxIdle_;
  mutable toolkit::base::Mutex mu_;
  std::vector<std::shared_ptr<T>> idle_ GUARDED_BY(mu_);
};

}  // namespace toolkit::concurrent
