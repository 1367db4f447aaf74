// MultiGroupTask: runs tasks posted under a group identifier. The tasks of one group run
// one at a time, in the order they were posted; different groups run in parallel on a
// bounded number of routines.
//
// Each group gets a channel (multi_group_task_channel) on its first post, taken from a
// pool; an idle channel is retired after free_channel_timeout_secs (120 by default; 0 or
// less never) and the group takes a fresh one on its next post. Posting never waits for a
// task to run (work type 2 waits only while its dispatch channel is full) and returns:
//   "[停止工作]不能压入任务" after Stop (or in work type 2 while no dispatcher runs),
//   the channel's refusal when the group has channel_max_queue_size records waiting, or
//   when its channel is being retired.
// Work type 1: a dispatcher polls all channels (every 100 ms when idle) and starts one
// routine per channel with work, at most config_max_work_num - 1 at once. Work type 2: a
// dispatcher receives each channel that got a record and hands its draining to a TaskPool
// (floor config_min_work_num, ceiling config_max_work_num). After Stop, records still
// drained carry the error "[工作停止]请勿执行耗时操作". A task that throws is recorded by
// PanicHandler and the drain goes on. Inconsistencies are written to standard error as
// lines beginning "[BUG]".
// Thread safety: posting from any number of routines at once. Configure before Start;
// Start, Stop and the Config calls from one routine at a time. The routines hold the
// executor alive until Stop has ended them, so Stop an executor before letting it go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/base/any.h"
#include "toolkit/base/error.h"
#include "toolkit/base/mutex.h"
#include "toolkit/concurrent/chan.h"
#include "toolkit/concurrent/concurrent_map.h"
#include "toolkit/concurrent/multi_group_task_channel.h"
#include "toolkit/concurrent/multi_group_task_rec.h"
#include "toolkit/concurrent/object_pool.h"
#include "toolkit/concurrent/task_pool.h"
#include "toolkit/concurrent/wait_group.h"

namespace toolkit::concurrent {

class MultiGroupTask : public std::enable_shared_from_this<MultiGroupTask> {
 public:
  // Use NewMultiGroupTask.
  struct Passkey {
    explicit Passkey() = default;
  };
  explicit MultiGroupTask(Passkey);

  toolkit::base::Error PostTask(const toolkit::base::Any& groupID, MultiGroupTaskRecPtr rec);
  // A task that calls fn.
  toolkit::base::Error PostTaskFunc(const toolkit::base::Any& groupID, std::function<void()> fn);
  // A task that calls cb with a record whose Args are args.
  toolkit::base::Error PostTaskArgs(const toolkit::base::Any& groupID, std::function<void(MultiGroupTaskRec&)> cb,
                                    toolkit::base::AnyList args);

  void Start();
  // Refuses new posts and waits until every routine of the executor has ended. Returns at
  // once when the executor was never started.
  void Stop();

  // A different type stops the executor first.
  void ConfigWorkType(std::uint8_t type);
  void ConfigMaxWork(std::int32_t n) { config_max_work_num.store(n); }
  void ConfigMinWork(std::int32_t n) { config_min_work_num.store(n); }
  // Reaches only channels made afterwards.
  void ConfigChannelMaxQueueSize(std::int32_t n) { channel_max_queue_size.store(n); }
  void ConfigFreeChannelTimeout(double secs) { free_channel_timeout_secs.store(secs); }

  std::uint8_t GetWorkType() const { return workType.load(); }
  bool IsTerminated() const { return isTerminated.load() == 1; }
  std::int32_t TaskCnt() const { return taskcnt.load(); }
  // Waits until TaskCnt is 0 or deadline has passed; true when it is 0. Any routine may wait.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);
  std::int32_t WorkerNum() const { return worker_num.load(); }
  std::int32_t PushFailCnt() const { return pushfailcnt.load(); }
  std::int32_t ChannelSize() const { return channel_size.load(); }
  std::int32_t ChannelObjCnt() const { return channel_obj_cnt.load(); }
  std::int32_t MaxWork() const { return config_max_work_num.load(); }
  std::int32_t MinWork() const { return config_min_work_num.load(); }
  std::int32_t ChannelMaxQueueSize() const { return channel_max_queue_size.load(); }
  // Workers of the work type 2 pool; 0 while no dispatcher runs.
  std::int32_t PoolWorkNum() const;
  // Report of the last cleanup that retired channels; "" before the first.
  std::string LatestCleanupMsg() const;

 private:
  using ChannelPtr = std::shared_ptr<multi_group_task_channel>;

  ChannelPtr onNewChannel();
  void releaseChannel(ChannelPtr channel);
  // The group's channel (made when it has none) and the use it was found in.
  std::pair<ChannelPtr, std::uint32_t> groupChannel(const toolkit::base::Any& groupID);
  void doChannelWork(multi_group_task_channel& channel);
  void doIdle();
  void cleanup(double idleLimitSecs) EXCLUDES(msgMu_);
  void doFatalCb(multi_group_task_channel& channel);
  // Takes one task off taskcnt and wakes WaitDrained when none is left.
  void taskGone() EXCLUDES(drainMu_);

  // Work types (multi_group_task_modes.cpp).
  void checkStartType1();
  void checkStartType2() EXCLUDES(postTaskChansMu_);
  void dispatchType1();
  void innerDoWork(const ChannelPtr& channel);
  void dispatchType2(Chan<ChannelPtr>& dispatch, TaskPool& pool);
  void runPoolTask(const ChannelPtr& channel);

  std::atomic<std::int32_t> isTerminated{0};
  std::atomic<std::int32_t> worker_num{0};
  std::atomic<std::int32_t> taskcnt{0};
  toolkit::base::Mutex drainMu_;     // guards no state: no signal falls between a check and its wait
  std::condition_variable drained_;  // signalled when taskcnt reaches 0
  std::atomic<std::int32_t> pushfailcnt{0};
  std::atomic<std::int32_t> free_channel_flag{0};
  std::atomic<std::int32_t> channel_size{0};
  std::atomic<std::int32_t> started{0};
  std::atomic<std::int32_t> channel_obj_cnt{0};
  std::atomic<std::uint8_t> workType{0};
  std::atomic<std::int32_t> config_max_work_num{128};
  std::atomic<std::int32_t> config_min_work_num{10};
  std::atomic<std::int32_t> channel_max_queue_size{4096};
  std::atomic<double> free_channel_timeout_secs{120.0};

  WaitGroup closeWg;
  ConcurrentMap<toolkit::base::Any, ChannelPtr, toolkit::base::AnyHash> channelMap;
  ObjectPool<multi_group_task_channel> channelPool;

  // Work type 2: the dispatcher's pool, null while none runs.
  std::atomic<std::shared_ptr<TaskPool>> taskPool;
  // Work type 2: the dispatch channel of the running dispatcher (null while none runs);
  // every one made is kept until the executor goes, for posters that still hold it.
  std::atomic<Chan<ChannelPtr>*> postTaskChan{nullptr};
  toolkit::base::Mutex postTaskChansMu_;
  std::vector<std::unique_ptr<Chan<ChannelPtr>>> postTaskChans_ GUARDED_BY(postTaskChansMu_);

  // Steady-clock nanoseconds of the last cleanup; only touched while free_channel_flag is held.
  std::int64_t last_free_channel_t = 0;
  mutable toolkit::base::Mutex msgMu_;
  std::string latestcleanupmsg GUARDED_BY(msgMu_);
};

// An executor with the defaults: queue limit 4096 per group, idle limit 120 s, floor 10,
// ceiling 128, work type 0 (set 1 or 2 before Start), not started.
std::shared_ptr<MultiGroupTask> NewMultiGroupTask();

// The process-wide default executor (work type 1, ceiling 128, floor 20, queue limit 8192),
// made and started on the first call; concurrent first callers wait until it is. Throws
// std::runtime_error("DefaultWorkers创建失败!!!") when making it failed, then and on every
// later call.
MultiGroupTask& DefaultWorkers();
// The default executor when a DefaultWorkers call has made it, else nullptr.
MultiGroupTask* DefaultWorkersIfMade();

}  // namespace toolkit::concurrent
