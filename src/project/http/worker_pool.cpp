/*
 * Post queues closures under lock_, and the worker threads wait on ready_, take one closure at a
 * time and run it outside the lock.
 */
#include "project/http/worker_pool.h"

namespace project::http {

using toolkit::base::MutexLock;

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    // Set under lock_ so a worker about to wait cannot miss the wake-up.
    MutexLock guard(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> task) {
  {
    MutexLock guard(lock_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock guard(lock_);
      guard.Wait(ready_, [this]() REQUIRES(lock_) { return stopping_ || !tasks_.empty(); });
      // An empty queue here means stopping_ is set; while tasks remain, a stopping worker keeps
      // draining them.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace project::http
