// The two ways a MultiGroupTask drains its channels: work type 1 (a polling dispatcher
// starting one routine per channel with work) and work type 2 (a dispatcher handing ready
// channels to a TaskPool). Every routine runs under panic recovery and is counted in
// closeWg while it runs, so Stop can wait for it; its exit steps run also when it fails.
#include <chrono>
#include <thread>

#include "toolkit/concurrent/multi_group_task.h"
#include "toolkit/crash/recover.h"

namespace toolkit::concurrent {
namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(100);
constexpr int kIdleCyclesPerCheck = 10;
constexpr auto kType2IdleCheck = std::chrono::seconds(60);

// Runs exit on scope exit, also when unwinding.
template <class F>
struct OnExit {
  F exit;
  ~OnExit() { exit(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

void MultiGroupTask::checkStartType1() {
  std::int32_t idle = 0;
  if (!started.compare_exchange_strong(idle, 1)) return;
  closeWg.Add(1);
  auto self = shared_from_this();
  toolkit::crash::SpawnFunc([self] { self->dispatchType1(); }).detach();
}

void MultiGroupTask::dispatchType1() {
  OnExit leave{[this] {
    started.store(0);
    closeWg.Done();
  }};
  auto self = shared_from_this();
  std::uint64_t idleCycles = 0;
  while (isTerminated.load() == 0) {
    bool launched = false;
    channelMap.Range([&](const toolkit::base::Any&, const ChannelPtr& channel) {
      if (!channel->tryBeginWork()) return true;
      if (worker_num.fetch_add(1) + 1 < config_max_work_num.load()) {
        closeWg.Add(1);
        toolkit::crash::SpawnFunc([self, channel] { self->innerDoWork(channel); }).detach();
        launched = true;
        return true;
      }
      worker_num.fetch_sub(1);
      channel->endWork();
      return false;
    });
    if (launched) {
      std::this_thread::yield();
      continue;
    }
    if (++idleCycles % kIdleCyclesPerCheck == 0) doIdle();
    std::this_thread::sleep_for(kIdlePoll);
  }
}

void MultiGroupTask::innerDoWork(const ChannelPtr& channel) {
  // Counted done last, so that Stop returns with every slot given back.
  OnExit leave{[&] {
    worker_num.fetch_sub(1);
    channel->endWork();
    closeWg.Done();
  }};
  doChannelWork(*channel);
}

// The dispatch channel and the pool are made before Start returns, so that posts made right
// after Start are accepted rather than refused as if the executor were stopped.
void MultiGroupTask::checkStartType2() {
  std::int32_t idle = 0;
  if (!started.compare_exchange_strong(idle, 1)) return;
  auto owned = std::make_unique<Chan<ChannelPtr>>(2 * static_cast<std::size_t>(channel_max_queue_size.load()));
  Chan<ChannelPtr>& dispatch = *owned;
  {
    toolkit::base::MutexLock guard(postTaskChansMu_);
    postTaskChans_.push_back(std::move(owned));
  }
  std::shared_ptr<TaskPool> pool = NewTaskPool(channel_max_queue_size.load());
  pool->WorkMin = config_min_work_num.load();
  pool->WorkMax = config_max_work_num.load();
  pool->RunMinWorkers();
  taskPool.store(pool);
  postTaskChan.store(&dispatch);
  closeWg.Add(1);
  auto self = shared_from_this();
  toolkit::crash::SpawnFunc([self, &dispatch, pool] { self->dispatchType2(dispatch, *pool); }).detach();
}

void MultiGroupTask::dispatchType2(Chan<ChannelPtr>& dispatch, TaskPool& pool) {
  OnExit leave{[&] {
    pool.Close();
    taskPool.store(nullptr);
    postTaskChan.store(nullptr);
    started.store(0);
    closeWg.Done();
  }};
  auto self = shared_from_this();
  Ticker idleCheck(kType2IdleCheck);
  for (;;) {
    std::optional<ChannelPtr> ready = dispatch.ReceiveOrTick(idleCheck);
    if (!ready) {
      doIdle();
      continue;
    }
    if (*ready == nullptr) return;
    if ((*ready)->tryBeginWork())
      pool.PostTask([self, channel = std::move(*ready)](TaskWorker&, std::span<const toolkit::base::Any>) {
        self->runPoolTask(channel);
      });
  }
}

void MultiGroupTask::runPoolTask(const ChannelPtr& channel) {
  worker_num.fetch_add(1);
  closeWg.Add(1);
  OnExit leave{[&] {
    worker_num.fetch_sub(1);
    closeWg.Done();
  }};
  // A record pushed after the drain's last Pop but before its slot was given back is not
  // announced again (its poster saw the channel busy, or the dispatcher dropped the
  // reference): drain again while records are waiting and the slot can be had.
  do {
    toolkit::crash::RunRecovered([&] {
      OnExit release{[&] { channel->endWork(); }};
      doChannelWork(*channel);
    });
  } while (channel->queue_size.load() > 0 && channel->tryBeginWork());
}

}  // namespace toolkit::concurrent
