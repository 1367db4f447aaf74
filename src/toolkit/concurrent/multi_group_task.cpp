#include "toolkit/concurrent/multi_group_task.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "toolkit/base/format.h"
#include "toolkit/base/stdio.h"
#include "toolkit/base/timetext.h"

namespace toolkit::concurrent {
namespace {

using toolkit::base::Any;
using toolkit::base::Error;
using toolkit::base::Sprintf;

constexpr const char* kStoppedText = "[停止工作]不能压入任务";
constexpr const char* kDrainedAfterStopText = "[工作停止]请勿执行耗时操作";
// Spare channels kept for reuse; beyond this a burst of groups is let go.
constexpr std::size_t kMaxIdleChannels = 1024;

std::int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void CallParamFunc(MultiGroupTaskRec& rec) {
  if (rec.paramFunc) rec.paramFunc();
}

}  // namespace

std::shared_ptr<MultiGroupTask> NewMultiGroupTask() {
  return std::make_shared<MultiGroupTask>(MultiGroupTask::Passkey());
}

MultiGroupTask::MultiGroupTask(Passkey) : channelPool([this] { return onNewChannel(); }, kMaxIdleChannels) {}

MultiGroupTask::ChannelPtr MultiGroupTask::onNewChannel() {
  return std::make_shared<multi_group_task_channel>(channel_max_queue_size.load(), channel_obj_cnt);
}

void MultiGroupTask::releaseChannel(ChannelPtr channel) {
  const std::int32_t slots = channel->task_current_work_cnt.load();
  const std::int32_t queued = channel->queue_size.load();
  if (slots != 0 || queued != 0)
    toolkit::base::WriteStderr(Sprintf("[BUG][%s]releaseChannel[%s] err: task_current_work_cnt(%d), task-size:%d",
                                       toolkit::base::NowString(), channel->IDText(), slots, queued));
  channelPool.Put(std::move(channel));
}

std::pair<MultiGroupTask::ChannelPtr, std::uint32_t> MultiGroupTask::groupChannel(const Any& groupID) {
  for (;;) {
    // The candidate goes back to the pool when the group already has a channel, so posting
    // to an existing group makes no channel.
    ChannelPtr fresh = channelPool.Get();
    fresh->TakeIntoUse(groupID);
    auto [channel, loaded] = channelMap.LoadOrStore(groupID, fresh);
    if (loaded)
      releaseChannel(std::move(fresh));
    else
      channel_size.fetch_add(1);
    // Cleanup may have retired the channel found, and another group taken it into use,
    // before its use was read: then the map no longer holds it for this group. Retired
    // after the read, the push for this use is refused.
    const std::uint32_t use = channel->UseNumber();
    if (std::optional<ChannelPtr> now = channelMap.Load(groupID); now && *now == channel) return {channel, use};
  }
}

Error MultiGroupTask::PostTask(const Any& groupID, MultiGroupTaskRecPtr rec) {
  if (isTerminated.load() == 1) return Error(kStoppedText);
  rec->groupID = groupID;
  auto [channel, use] = groupChannel(groupID);

  Chan<ChannelPtr>* dispatch = nullptr;
  if (workType.load() == 2) {
    dispatch = postTaskChan.load();
    if (started.load() == 0 || dispatch == nullptr) return Error(kStoppedText);
  }
  taskcnt.fetch_add(1);
  if (Error err = channel->Push(std::move(rec), use)) {
    taskGone();
    pushfailcnt.fetch_add(1);
    return err;
  }
  // A drain that holds the channel's slot takes this record too, or finds it when it
  // checks the queue again after giving the slot back; only an idle channel needs the
  // dispatcher (which would drop the reference of a busy one anyway).
  if (dispatch != nullptr && channel->task_current_work_cnt.load() == 0) dispatch->Send(std::move(channel));
  return Error();
}

Error MultiGroupTask::PostTaskFunc(const Any& groupID, std::function<void()> fn) {
  auto rec = std::make_unique<MultiGroupTaskRec>();
  rec->paramFunc = std::move(fn);
  rec->Cb = CallParamFunc;
  return PostTask(groupID, std::move(rec));
}

Error MultiGroupTask::PostTaskArgs(const Any& groupID, std::function<void(MultiGroupTaskRec&)> cb,
                                   toolkit::base::AnyList args) {
  auto rec = std::make_unique<MultiGroupTaskRec>();
  rec->Args = std::move(args);
  rec->Cb = std::move(cb);
  return PostTask(groupID, std::move(rec));
}

void MultiGroupTask::doChannelWork(multi_group_task_channel& channel) {
  channel.task_current_busy_cnt.fetch_add(1);
  struct Leave {
    multi_group_task_channel& channel;
    ~Leave() { channel.task_current_busy_cnt.fetch_sub(1); }
  } leave{channel};
  while (MultiGroupTaskRecPtr rec = channel.Pop()) {
    taskGone();
    if (isTerminated.load() == 1) rec->err = Error(kDrainedAfterStopText);
    rec->CallBack();
  }
}

void MultiGroupTask::doIdle() {
  const double limit = free_channel_timeout_secs.load();
  std::int32_t free = 0;
  if (limit <= 0 || !free_channel_flag.compare_exchange_strong(free, 1)) return;
  const std::int64_t now = SteadyNow();
  if (last_free_channel_t == 0 || static_cast<double>(now - last_free_channel_t) / 1e9 > limit) {
    cleanup(limit);
    last_free_channel_t = SteadyNow();
  }
  free_channel_flag.store(0);
}

void MultiGroupTask::cleanup(double idleLimitSecs) {
  int retired = 0;
  channelMap.Range([&](const Any& groupID, const ChannelPtr& channel) {
    if (!channel->tryMarkCleanup(idleLimitSecs)) return true;
    channelMap.Delete(groupID);
    channel_size.fetch_sub(1);
    // A post that passed the usable check just before the mark may still have queued.
    if (const std::int32_t left = channel->queue_size.load(); left > 0) {
      toolkit::base::WriteStderr(Sprintf("[BUG][%s][%s]清理完后,队列中居然还有任务:%d\n", toolkit::base::NowString(),
                                         Sprintf("%p", groupID), left));
      doFatalCb(*channel);
    }
    releaseChannel(channel);
    ++retired;
    return true;
  });
  if (retired > 0) {
    toolkit::base::MutexLock guard(msgMu_);
    latestcleanupmsg = Sprintf("[%s]清理[%d]没有使用的通道", toolkit::base::NowString(), retired);
  }
}

void MultiGroupTask::doFatalCb(multi_group_task_channel& channel) {
  // The group may already run on a fresh channel: running these here could overlap it or
  // break its order, so they are taken out and dropped (the [BUG] line reports them).
  while (channel.Pop()) taskGone();
}

void MultiGroupTask::taskGone() {
  if (taskcnt.fetch_sub(1) != 1) return;
  // Under the lock a waiter has either not checked the count yet or is already waiting.
  toolkit::base::MutexLock guard(drainMu_);
  drained_.notify_all();
}

bool MultiGroupTask::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  toolkit::base::MutexLock lock(drainMu_);
  return lock.WaitUntil(drained_, deadline, [this] { return taskcnt.load() == 0; });
}

std::string MultiGroupTask::LatestCleanupMsg() const {
  toolkit::base::MutexLock guard(msgMu_);
  return latestcleanupmsg;
}

std::int32_t MultiGroupTask::PoolWorkNum() const {
  std::shared_ptr<TaskPool> pool = taskPool.load();
  return pool ? pool->WorkNum() : 0;
}

void MultiGroupTask::Start() {
  isTerminated.store(0);
  if (workType.load() == 2)
    checkStartType2();
  else if (workType.load() == 1)
    checkStartType1();
}

void MultiGroupTask::Stop() {
  isTerminated.store(1);
  if (Chan<ChannelPtr>* dispatch = postTaskChan.load()) dispatch->Send(nullptr);
  closeWg.Wait();
}

void MultiGroupTask::ConfigWorkType(std::uint8_t type) {
  if (type == workType.load()) return;
  Stop();
  workType.store(type);
}

namespace {

// The process-wide default executor; lives for the whole process, never stopped.
std::atomic<std::shared_ptr<MultiGroupTask>*> g_defaultWorkers{nullptr};

}  // namespace

MultiGroupTask& DefaultWorkers() {
  static std::once_flag made;
  std::call_once(made, [] {
    // Configured and started before it is published, so no poster ever sees other settings.
    try {
      std::shared_ptr<MultiGroupTask> executor = NewMultiGroupTask();
      executor->ConfigMaxWork(128);
      executor->ConfigMinWork(20);
      executor->ConfigChannelMaxQueueSize(8192);
      executor->ConfigWorkType(1);
      executor->Start();
      g_defaultWorkers.store(new std::shared_ptr<MultiGroupTask>(std::move(executor)));
    } catch (...) {
      // Left unmade: this call and every later one report the failure below.
    }
  });
  if (MultiGroupTask* existing = DefaultWorkersIfMade()) return *existing;
  throw std::runtime_error("DefaultWorkers创建失败!!!");
}

MultiGroupTask* DefaultWorkersIfMade() {
  std::shared_ptr<MultiGroupTask>* existing = g_defaultWorkers.load();
  return existing != nullptr ? existing->get() : nullptr;
}

}  // namespace toolkit::concurrent
