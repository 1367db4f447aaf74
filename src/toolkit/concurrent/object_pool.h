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
#include <mutex>
#include <utility>
#include <vector>

namespace toolkit::concurrent {

template <class T>
class ObjectPool {
 public:
  using Maker = std::function<std::shared_ptr<T>()>;

  ObjectPool(Maker make, std::size_t maxIdle) : make_(std::move(make)), maxIdle_(maxIdle) {}

  std::shared_ptr<T> Get() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (!idle_.empty()) {
        std::shared_ptr<T> obj = std::move(idle_.back());
        idle_.pop_back();
        return obj;
      }
    }
    return make_();
  }

  void Put(std::shared_ptr<T> obj) {
    std::lock_guard<std::mutex> guard(mu_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(obj));
  }

  std::size_t IdleCount() const {
    std::lock_guard<std::mutex> guard(mu_);
    return idle_.size();
  }

 private:
  const Maker make_;
  const std::size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<T>> idle_;
};

}  // namespace toolkit::concurrent
