// SyncQueue: an unbounded first-in first-out queue guarded by one lock, on a DLinklist
// whose nodes are recycled through the process-wide node pool of the value type.
//
// The value type defaults to the dynamically typed value; a hot user may queue its own
// type (a shared_ptr, a unique_ptr: move-only types work) without boxing. Pop never waits.
// Users bound the queue themselves by reading Count, which takes no lock.
// Performance: a push or a pop takes the queue's lock once. Each queue keeps a few spare
// nodes of its own in front of the process-wide pool, so a queue in steady use neither
// allocates nor touches the pool's lock.
// Thread safety: every operation may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <atomic>
#include <utility>

#include "toolkit/base/any.h"
#include "toolkit/concurrent/dlinklist.h"

namespace toolkit::concurrent {

template <class T = toolkit::base::Any>
class SyncQueue {
 public:
  SyncQueue() = default;
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;
  ~SyncQueue() {
    while (DLinkNode<T>* node = spare_) {
      spare_ = node->next;
      node->next = nullptr;
      DLinkNodePool<T>::Instance().Give(node);
    }
  }

  void Push(T value) {
    std::unique_lock<std::mutex> guard(lock_);
    DLinkNode<T>* node = TakeSpare();
    if (node == nullptr) {
      guard.unlock();
      node = NewDlinknodeFromPool(std::move(value));
      guard.lock();
    } else {
      node->poolflag.store(DLinkNode<T>::kInUse, std::memory_order_relaxed);
      node->Value = std::move(value);
    }
    dlist_.Append(node);
    count_.store(dlist_.Count(), std::memory_order_release);
  }

  // The first value, removed; nullopt when the queue is empty.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> guard(lock_);
    DLinkNode<T>* node = dlist_.RemoveFirst();
    if (node == nullptr) return std::nullopt;
    count_.store(dlist_.Count(), std::memory_order_release);
    std::optional<T> value(std::move(node->Value));
    Recycle(node, guard);
    return value;
  }

  std::int32_t Count() const { return count_.load(std::memory_order_acquire); }

  // Drops every queued value.
  void Reset() {
    std::unique_lock<std::mutex> guard(lock_);
    while (DLinkNode<T>* node = dlist_.RemoveFirst()) {
      Recycle(node, guard);
      if (!guard.owns_lock()) guard.lock();
    }
    count_.store(0, std::memory_order_release);
  }

 private:
  static constexpr int kMaxSpare = 64;

  DLinkNode<T>* TakeSpare() {
    DLinkNode<T>* node = spare_;
    if (node != nullptr) {
      spare_ = node->next;
      node->next = nullptr;
      --spareCount_;
    }
    return node;
  }

  // Keeps the emptied node as a spare, or hands it back to the pool outside the lock.
  void Recycle(DLinkNode<T>* node, std::unique_lock<std::mutex>& guard) {
    if (spareCount_ < kMaxSpare) {
      node->Value = T{};
      node->poolflag.store(DLinkNode<T>::kFree, std::memory_order_relaxed);
      node->next = spare_;
      spare_ = node;
      ++spareCount_;
      return;
    }
    guard.unlock();
    node->release2Pool();
  }

  mutable std::mutex lock_;
  DLinklist<T> dlist_;
  std::atomic<std::int32_t> count_{0};
  DLinkNode<T>* spare_ = nullptr;  // singly linked through next, poolflag free
  int spareCount_ = 0;
};

}  // namespace toolkit::concurrent
