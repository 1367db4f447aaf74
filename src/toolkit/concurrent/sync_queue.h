// SyncQueue: an unbounded first-in first-out queue guarded by one lock, on a DLinklist
// whose nodes are recycled through the process-wide node pool of the value type.
//
// The value type defaults to the dynamically typed value; a hot user may queue its own
// type (a shared_ptr, a unique_ptr: move-only types work) without boxing. Pop never waits.
// Users bound the queue themselves by reading Count, which takes no lock.
// Performance: a push, a pop or a batch of pops takes the queue's lock once. Each queue keeps
// a few spare nodes of its own in front of the process-wide pool, so a queue in steady use
// neither allocates nor touches the pool's lock.
// Thread safety: every operation may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "toolkit/base/any.h"
#include "toolkit/base/mutex.h"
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
    toolkit::base::MutexLock guard(lock_);
    DLinkNode<T>* node = TakeSpare();
    if (node == nullptr) {
      guard.Unlock();
      node = NewDlinknodeFromPool(std::move(value));
      guard.Lock();
    } else {
      node->poolflag.store(DLinkNode<T>::kInUse, std::memory_order_relaxed);
      node->Value = std::move(value);
    }
    dlist_.Append(node);
    count_.store(dlist_.Count(), std::memory_order_release);
  }

  // The first value, removed; nullopt when the queue is empty.
  std::optional<T> Pop() {
    toolkit::base::MutexLock guard(lock_);
    DLinkNode<T>* node = dlist_.RemoveFirst();
    if (node == nullptr) return std::nullopt;
    count_.store(dlist_.Count(), std::memory_order_release);
    std::optional<T> value(std::move(node->Value));
    DLinkNode<T>* surplus = Retire(node, nullptr);
    guard.Unlock();
    GiveToPool(surplus);
    return value;
  }

  // Up to max values from the front, appended to out in order under one lock (a consumer
  // that drains in batches meets its producers on the lock once per batch); how many.
  // Reserve room in out beforehand to keep allocation outside the lock.
  std::size_t PopBatch(std::vector<T>& out, std::size_t max) {
    toolkit::base::MutexLock guard(lock_);
    std::size_t taken = 0;
    DLinkNode<T>* surplus = nullptr;
    for (; taken < max; ++taken) {
      DLinkNode<T>* node = dlist_.RemoveFirst();
      if (node == nullptr) break;
      out.push_back(std::move(node->Value));
      surplus = Retire(node, surplus);
    }
    count_.store(dlist_.Count(), std::memory_order_release);
    guard.Unlock();
    GiveToPool(surplus);
    return taken;
  }

  std::int32_t Count() const { return count_.load(std::memory_order_acquire); }

  // Drops every queued value.
  void Reset() {
    toolkit::base::MutexLock guard(lock_);
    DLinkNode<T>* surplus = nullptr;
    while (DLinkNode<T>* node = dlist_.RemoveFirst()) surplus = Retire(node, surplus);
    count_.store(0, std::memory_order_release);
    guard.Unlock();
    GiveToPool(surplus);
  }

 private:
  static constexpr int kMaxSpare = 64;

  DLinkNode<T>* TakeSpare() REQUIRES(lock_) {
    DLinkNode<T>* node = spare_;
    if (node != nullptr) {
      spare_ = node->next;
      node->next = nullptr;
      --spareCount_;
    }
    return node;
  }

  // Under the lock: keeps the emptied node as a spare, or chains it onto surplus (through
  // next) for GiveToPool once the lock is let go; the new head of surplus.
  DLinkNode<T>* Retire(DLinkNode<T>* node, DLinkNode<T>* surplus) REQUIRES(lock_) {
    if (spareCount_ < kMaxSpare) {
      node->Value = T{};
      node->poolflag.store(DLinkNode<T>::kFree, std::memory_order_relaxed);
      node->next = spare_;
      spare_ = node;
      ++spareCount_;
      return surplus;
    }
    node->next = surplus;
    return node;
  }

  static void GiveToPool(DLinkNode<T>* surplus) {
    while (DLinkNode<T>* node = surplus) {
      surplus = node->next;
      node->release2Pool();
    }
  }

  mutable toolkit::base::Mutex lock_;
  DLinklist<T> dlist_ GUARDED_BY(lock_);
  std::atomic<std::int32_t> count_{0};
  DLinkNode<T>* spare_ GUARDED_BY(lock_) = nullptr;  // singly linked through next, poolflag free
  int spareCount_ GUARDED_BY(lock_) = 0;
};

}  // namespace toolkit::concurrent
