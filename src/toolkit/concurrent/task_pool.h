// TaskPool: runs submitted functions on worker routines that all read one bounded task
// channel (capacity 4 × cache size).
//
// RunMinWorkers starts the fixed workers, which live until they receive a stop marker.
// PostTask adds one elastic worker when every worker is busy (up to WorkMax) and queues the
// task, waiting while the channel is full. Elastic workers also wait on a one-second ticker
// shared by all of them: a tick goes to one of them, which, when more workers than WorkMin
// are idle, has one stop marker sent; the marker ends whichever worker receives it next.
// Close refuses further tasks and workers, sends one stop marker per registered worker and
// waits until every registered worker has left; tasks still queued are received and
// dropped. A worker that tries to register once Close has begun is refused, so Close never
// waits for a worker it sent no marker to. Every worker runs under panic recovery: a task
// that throws ends its worker and is recorded by PanicHandler.
// The counters and limits are atomics read without a lock, so growth and release are
// best-effort. WorkMin and WorkMax may be changed before workers start.
// Thread safety: PostTask from any number of threads; Close from one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "toolkit/base/any.h"
#include "toolkit/base/mutex.h"
#include "toolkit/concurrent/chan.h"
#include "toolkit/concurrent/ticker.h"
#include "toolkit/concurrent/wait_group.h"

namespace toolkit::concurrent {

class TaskPool;

struct TaskWorker {
  std::uint64_t RoutineID = 0;
  TaskPool* Owner = nullptr;
  std::int8_t Fixed = 0;

  // Starts the worker's routine; it registers with its pool first and ends at once when
  // the pool refuses it.
  void Run();
};

using RunableProc = std::function<void(TaskWorker& worker, std::span<const toolkit::base::Any> args)>;

class TaskPool : public std::enable_shared_from_this<TaskPool> {
 public:
  // Use NewTaskPool.
  struct Passkey {
    explicit Passkey() = default;
  };
  TaskPool(Passkey, std::int64_t cacheSize);

  void RunMinWorkers();
  // False, queuing nothing, once Close has begun.
  bool PostTask(RunableProc proc, toolkit::base::AnyList args = {});
  void Close();

  std::int32_t WorkNum() const { return workN_.load(); }
  std::int64_t MaxCache() const { return maxCache_; }
  std::size_t TaskChanCapacity() const { return taskChan_.Capacity(); }

  std::atomic<std::int64_t> TaskPush{0};
  std::atomic<std::int64_t> TaskPop{0};
  std::atomic<std::int32_t> WorkMin{8};
  std::atomic<std::int32_t> WorkMax{1024};
  std::atomic<std::int32_t> BusyCnt{0};
  std::atomic<std::int32_t> Terminated{0};
  // Ticks taken by idle elastic workers, each counted once the stop marker it called for,
  // if any, is queued.
  std::atomic<std::int64_t> IdleTicks{0};

 private:
  friend struct TaskWorker;
  // An empty proc is the stop marker.
  struct Task {
    RunableProc proc;
    toolkit::base::AnyList args;
  };

  void checkRunWorker();
  void innerRunWorker(std::int8_t fixed);
  bool tryAddWorker() EXCLUDES(registerMu_);
  void decWorker();
  void innerRunFixed(TaskWorker& worker);
  void innerRun(TaskWorker& worker);
  // Counts a received task; false for the stop marker, else runs it unless terminated.
  bool handleTask(TaskWorker& worker, Task& task);
  void innerCall(TaskWorker& worker, Task& task);
  // Has one stop marker sent when more workers than WorkMin are idle.
  void onIdleTick();
  bool checkRelease() const;
  void releaseWorker();

  std::atomic<std::int32_t> workN_{0};
  const std::int64_t maxCache_;
  Ticker check_tick_;
  WaitGroup closeW_;
  Chan<Task> taskChan_;
  // Orders worker registration against Close's count of workers to stop.
  toolkit::base::Mutex registerMu_;  // guards no member: the counts are atomics also read without it
};

// A pool whose task channel holds 4 × cacheSize tasks (cacheSize ≤ 0 means 1024), with
// WorkMin 8 and WorkMax 1024 and no worker started yet.
std::shared_ptr<TaskPool> NewTaskPool(std::int64_t cacheSize);

}  // namespace toolkit::concurrent
