// SafeList: an append-only list guarded by a read-write lock.
//
// ForEach copies the list under the read lock and calls the function on the copy with no
// lock held, so the function may Add to the same list; what it adds is seen from the next
// pass on.
// Thread safety: every operation may be called from any number of threads at once.
#pragma once

#include <utility>
#include <vector>

#include "toolkit/base/any.h"
#include "toolkit/base/mutex.h"

namespace toolkit::concurrent {

template <class T = toolkit::base::Any>
class SafeList {
 public:
  SafeList() { list_.reserve(1024); }

  void Add(T value) {
    toolkit::base::WriterLock guard(lock_);
    list_.push_back(std::move(value));
  }

  // Calls fn(const T&) with each value in order of addition.
  template <class F>
  void ForEach(F&& fn) const {
    std::vector<T> copy;
    {
      toolkit::base::ReaderLock guard(lock_);
      copy = list_;
    }
    for (const T& value : copy) fn(value);
  }

 private:
  mutable toolkit::base::SharedMutex lock_;
  std::vector<T> list_ GUARDED_BY(lock_);
};

}  // namespace toolkit::concurrent
