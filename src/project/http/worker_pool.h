// WorkerPool: a fixed set of threads that run posted tasks in arrival order.
//
// Plain request handlers may block (database work), so the server runs them here and never
// on its I/O threads. The queue has no limit of its own: the server posts at most one task
// per open connection. The destructor lets the tasks already posted run, then joins.
// Errors: none; a task must not throw (the server wraps every handler call).
// Thread safety: Post may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "toolkit/base/mutex.h"

namespace project::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);
  std::size_t Size() const { return threads_.size(); }

 private:
  void Run();

  toolkit::base::Mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(lock_);
  bool stopping_ GUARDED_BY(lock_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace project::http
