// DLinklist: a doubly linked list between two fixed sentinel nodes, with a traversal
// cursor, whose ordinary nodes come from a process-wide node pool per value type.
//
// A node knows the list it was last appended to (owner) and is linked only while pre and
// next are set, so Remove refuses, returning false, a node of another list, a node already
// removed, and the sentinels. Taking a node (NewDlinknodeFromPool) marks it in use
// (poolflag 1); release2Pool empties its value and returns it to the pool only on the
// change from 1 to 2, so a node goes back at most once and sentinels (poolflag 0) never.
// A list gives the pooled nodes still linked into it back to the pool when it is destroyed.
// Thread safety: the node pool may be used from any thread; a DLinklist is not thread-safe
// (SyncQueue guards one).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "toolkit/base/any.h"
#include "toolkit/base/mutex.h"

namespace toolkit::concurrent {

template <class T>
class DLinklist;

template <class T>
struct DLinkNode {
  static constexpr std::uint8_t kHeadTag = 255;
  static constexpr std::uint8_t kTailTag = 254;
  enum PoolFlag : std::int32_t { kNotPooled = 0, kInUse = 1, kFree = 2 };

  std::uint8_t tag = 0;
  DLinklist<T>* owner = nullptr;
  DLinkNode* pre = nullptr;
  DLinkNode* next = nullptr;
  T Value{};
  std::atomic<std::int32_t> poolflag{kNotPooled};

  // Hands the node back to the pool once; see the file comment.
  void release2Pool();
};

// The process-wide pool of free nodes for one value type. It keeps up to kMaxFree free
// nodes and frees the rest, so a burst does not pin its memory for the rest of the run.
template <class T>
class DLinkNodePool {
 public:
  static constexpr std::size_t kMaxFree = 65536;

  // Never destroyed: queues that live until exit may still return nodes during it.
  static DLinkNodePool& Instance() {
    static DLinkNodePool* pool = new DLinkNodePool;
    return *pool;
  }

  // A free node (poolflag 2, empty value), reused when one is kept, else new.
  DLinkNode<T>* Take() {
    {
      toolkit::base::MutexLock guard(mu_);
      if (DLinkNode<T>* node = free_) {
        free_ = node->next;
        node->next = nullptr;
        --freeCount_;
        return node;
      }
    }
    auto* node = new DLinkNode<T>;
    node->poolflag.store(DLinkNode<T>::kFree, std::memory_order_relaxed);
    return node;
  }

  void Give(DLinkNode<T>* node) {
    node->pre = nullptr;
    {
      toolkit::base::MutexLock guard(mu_);
      if (freeCount_ < kMaxFree) {
        node->next = free_;
        free_ = node;
        ++freeCount_;
        return;
      }
    }
    delete node;
  }

  std::size_t FreeCount() {
    toolkit::base::MutexLock guard(mu_);
    return freeCount_;
  }

 private:
  DLinkNodePool() = default;

  toolkit::base::Mutex mu_;
  DLinkNode<T>* free_ GUARDED_BY(mu_) = nullptr;  // linked through next, which mu_ guards unseen by the analysis
  std::size_t freeCount_ GUARDED_BY(mu_) = 0;
};

template <class T>
void DLinkNode<T>::release2Pool() {
  std::int32_t inUse = kInUse;
  if (!poolflag.compare_exchange_strong(inUse, kFree)) return;
  Value = T{};
  DLinkNodePool<T>::Instance().Give(this);
}

// A node from the pool, marked in use, holding value.
template <class T>
DLinkNode<T>* NewDlinknodeFromPool(T value) {
  DLinkNode<T>* node = DLinkNodePool<T>::Instance().Take();
  node->poolflag.store(DLinkNode<T>::kInUse, std::memory_order_relaxed);
  node->Value = std::move(value);
  return node;
}

template <class T>
class DLinklist {
 public:
  DLinklist() {
    fixedHead_.tag = DLinkNode<T>::kHeadTag;
    fixedTail_.tag = DLinkNode<T>::kTailTag;
    if constexpr (std::is_constructible_v<T, std::string_view>) {
      fixedHead_.Value = T(std::string_view("fixHead"));
      fixedTail_.Value = T(std::string_view("fixTail"));
    }
    fixedHead_.next = &fixedTail_;
    fixedTail_.pre = &fixedHead_;
  }
  ~DLinklist() {
    while (DLinkNode<T>* node = RemoveFirst()) node->release2Pool();
  }
  DLinklist(const DLinklist&) = delete;
  DLinklist& operator=(const DLinklist&) = delete;

  // Links node just before the tail sentinel; node must not be linked anywhere.
  void Append(DLinkNode<T>* node) {
    node->owner = this;
    node->pre = fixedTail_.pre;
    node->next = &fixedTail_;
    fixedTail_.pre->next = node;
    fixedTail_.pre = node;
    ++cnt_;
  }

  bool Remove(DLinkNode<T>* node) {
    if (cnt_ == 0 || node->next == nullptr || node->pre == nullptr || node->owner != this) return false;
    if (node == cursor_) FetchNext();
    node->pre->next = node->next;
    node->next->pre = node->pre;
    node->pre = nullptr;
    node->next = nullptr;
    --cnt_;
    return true;
  }

  // The first ordinary node, unlinked, or nullptr when the list is empty.
  DLinkNode<T>* RemoveFirst() {
    if (cnt_ == 0) return nullptr;
    DLinkNode<T>* first = fixedHead_.next;
    Remove(first);
    return first;
  }

  // Moves the cursor one node forward, never past the tail sentinel; returns the cursor.
  DLinkNode<T>* FetchNext() {
    if (cursor_ != &fixedTail_) cursor_ = cursor_->next;
    return cursor_;
  }

  DLinkNode<T>* Cursor() const { return cursor_; }
  DLinkNode<T>* Head() { return &fixedHead_; }
  DLinkNode<T>* Tail() { return &fixedTail_; }
  std::int32_t Count() const { return cnt_; }

 private:
  DLinkNode<T> fixedHead_;
  DLinkNode<T> fixedTail_;
  DLinkNode<T>* cursor_ = &fixedHead_;
  std::int32_t cnt_ = 0;
};

}  // namespace toolkit::concurrent
