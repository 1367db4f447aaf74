// SyncQueue: an unbounded first-in first-out queue guarded by a read-write lock, on a
// DLinklist whose nodes are recycled through the process-wide node pool of the value type.
//
// The value type defaults to the dynamically typed value; a hot user may queue its own
// type (a shared_ptr, a unique_ptr: move-only types work) without boxing. Pop never waits.
// Users bound the queue themselves by reading Count.
// Thread safety: every operation may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "toolkit/base/any.h"
#include "toolkit/concurrent/dlinklist.h"

namespace toolkit::concurrent {

template <class T = toolkit::base::Any>
class SyncQueue {
 public:
  void Push(T value) {
    DLinkNode<T>* node = NewDlinknodeFromPool(std::move(value));
    std::unique_lock<std::shared_mutex> guard(lock_);
    dlist_.Append(node);
  }

  // The first value, removed; nullopt when the queue is empty.
  std::optional<T> Pop() {
    DLinkNode<T>* node;
    {
      std::unique_lock<std::shared_mutex> guard(lock_);
      node = dlist_.RemoveFirst();
    }
    if (node == nullptr) return std::nullopt;
    std::optional<T> value(std::move(node->Value));
    node->release2Pool();
    return value;
  }

  std::int32_t Count() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return dlist_.Count();
  }

  // Drops every queued value.
  void Reset() {
    std::unique_lock<std::shared_mutex> guard(lock_);
    while (DLinkNode<T>* node = dlist_.RemoveFirst()) node->release2Pool();
  }

 private:
  mutable std::shared_mutex lock_;
  DLinklist<T> dlist_;
};

}  // namespace toolkit::concurrent
