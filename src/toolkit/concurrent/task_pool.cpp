#include "toolkit/concurrent/task_pool.h"

#include <chrono>
#include <utility>

#include "toolkit/base/text.h"
#include "toolkit/crash/recover.h"

namespace toolkit::concurrent {
namespace {

constexpr std::int64_t kDefaultCache = 1024;

}  // namespace

std::shared_ptr<TaskPool> NewTaskPool(std::int64_t cacheSize) {
  return std::make_shared<TaskPool>(TaskPool::Passkey(), cacheSize);
}

TaskPool::TaskPool(Passkey, std::int64_t cacheSize)
    : maxCache_(cacheSize <= 0 ? kDefaultCache : cacheSize),
      check_tick_(std::chrono::seconds(1)),
      taskChan_(static_cast<std::size_t>(4 * maxCache_)) {}

void TaskWorker::Run() {
  // The routine keeps its pool alive: a detached worker may outlive every other holder.
  std::shared_ptr<TaskPool> pool = Owner->shared_from_this();
  // The worker is copied because the TaskWorker made in innerRunWorker is gone once that statement
  // ends.
  toolkit::crash::SpawnFunc([pool, worker = *this]() mutable {
    if (!pool->tryAddWorker()) return;
    struct Leave {
      TaskPool* pool;
      ~Leave() { pool->decWorker(); }
    } leave{pool.get()};
    worker.RoutineID = toolkit::base::GetCurrentRoutineID();
    if (worker.Fixed == 1)
      pool->innerRunFixed(worker);
    else
      pool->innerRun(worker);
  }).detach();
}

void TaskPool::RunMinWorkers() {
  const std::int32_t running = workN_.load();
  for (std::int32_t i = running; i <= WorkMin.load(); ++i)
    if (Terminated.load() != 1) innerRunWorker(1);
}

bool TaskPool::PostTask(RunableProc proc, toolkit::base::AnyList args) {
  if (Terminated.load() == 1) return false;
  checkRunWorker();
  taskChan_.Send(Task{std::move(proc), std::move(args)});
  TaskPush.fetch_add(1);
  return true;
}

void TaskPool::checkRunWorker() {
  const std::int32_t workers = workN_.load();
  // With no workers, 0 busy equals 0 workers and the first one is started; with 4 workers and 3
  // busy none is. This is only an estimate: tryAddWorker enforces the ceiling.
  if (workers < WorkMax.load() && BusyCnt.load() == workers && Terminated.load() != 1) innerRunWorker(0);
}

void TaskPool::innerRunWorker(std::int8_t fixed) { TaskWorker{0, this, fixed}.Run(); }

bool TaskPool::tryAddWorker() {
  toolkit::base::MutexLock guard(registerMu_);
  if (Terminated.load() == 1) return false;
  if (workN_.fetch_add(1) + 1 > WorkMax.load()) {
    workN_.fetch_sub(1);
    return false;
  }
  closeW_.Add(1);
  return true;
}

void TaskPool::decWorker() {
  workN_.fetch_sub(1);
  closeW_.Done();
}

void TaskPool::innerRunFixed(TaskWorker& worker) {
  for (;;) {
    Task task = taskChan_.Receive();
    if (!handleTask(worker, task)) return;
  }
}

void TaskPool::innerRun(TaskWorker& worker) {
  for (;;) {
    std::optional<Task> task = taskChan_.ReceiveOrTick(check_tick_);
    if (!task) {
      onIdleTick();
      continue;
    }
    if (!handleTask(worker, *task)) return;
  }
}

bool TaskPool::handleTask(TaskWorker& worker, Task& task) {
  TaskPop.fetch_add(1);
  if (!task.proc) return false;
  // Once the pool is terminated, tasks still queued are taken and dropped, which lets the workers
  // reach the markers behind them.
  if (Terminated.load() == 0) innerCall(worker, task);
  return true;
}

void TaskPool::innerCall(TaskWorker& worker, Task& task) {
  BusyCnt.fetch_add(1);
  struct Idle {
    std::atomic<std::int32_t>& busy;
    ~Idle() { busy.fetch_sub(1); }
  } idle{BusyCnt};
  task.proc(worker, task.args);
}

void TaskPool::onIdleTick() {
  if (!checkRelease()) {
    IdleTicks.fetch_add(1);
    return;
  }
  auto self = shared_from_this();
  toolkit::crash::SpawnFunc([self] {
    self->releaseWorker();
    self->IdleTicks.fetch_add(1);
  }).detach();
}

bool TaskPool::checkRelease() const {
  const std::int32_t workers = workN_.load();
  const std::int32_t floor = WorkMin.load();
  // With a floor of 10 and 15 workers, 4 busy leave 11 idle and a marker is sent; 5 busy leave 10
  // and none is.
  return workers >= floor && floor < workers - BusyCnt.load();
}

void TaskPool::releaseWorker() {
  taskChan_.Send(Task{});
  TaskPush.fetch_add(1);
}

void TaskPool::Close() {
  std::int32_t toStop;
  {
    toolkit::base::MutexLock guard(registerMu_);
    Terminated.store(1);
    toStop = workN_.load();
  }
  // Workers that end by a panic take no marker: stop sending once none is left, so a full
  // channel cannot hold Close forever.
  for (std::int32_t i = 0; i < toStop; ++i) {
    if (!taskChan_.SendUnless(
            Task{}, [this] { return workN_.load() == 0; }, std::chrono::milliseconds(100)))
      break;
    TaskPush.fetch_add(1);
  }
  closeW_.Wait();
}

}  // namespace toolkit::concurrent
