// multi_group_task_channel: the queue of one group inside a MultiGroupTask, with its work
// slots and its idle state.
//
// Push queues a record unless the channel is marked for cleanup ("队列[%v]被标记为不可用,
// 请重新进行压入！") or max_queue_size records are outstanding ("队列[%v]超过堆积数量[%d]！").
// A routine drains the channel only while it holds a work slot (tryBeginWork ... endWork);
// one slot by default, which is what runs a group's records one at a time and in order.
// tryMarkCleanup marks a channel that has had no records and no slot for longer than a
// limit; a marked channel refuses pushes until reset takes it into use again. A push under
// way when the mark is set either makes the mark fail (its raised count is seen) or is
// refused; one under way when the channel is taken into use again is refused, so no record
// pushed for an earlier use reaches the next.
// queue_size is raised before a record is queued and lowered after it is taken (or after a
// refused push), so it is a hint; Pop is the truth. It is never set, only raised and
// lowered, so a late refusal cannot leave it below the queue's length.
// Thread safety: any number of routines may push, pop and take slots at once; counters are
// atomics, the queue has its own lock. id is written only while the channel is private to
// the routine taking it into use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "toolkit/base/any.h"
#include "toolkit/base/error.h"
#include "toolkit/concurrent/multi_group_task_rec.h"
#include "toolkit/concurrent/sync_queue.h"

namespace toolkit::concurrent {

class multi_group_task_channel {
 public:
  // objCounter is raised now and lowered when the channel is destroyed; it must outlive it.
  multi_group_task_channel(std::int32_t maxQueueSize, std::atomic<std::int32_t>& objCounter);
  ~multi_group_task_channel();
  multi_group_task_channel(const multi_group_task_channel&) = delete;
  multi_group_task_channel& operator=(const multi_group_task_channel&) = delete;

  // Prepares the channel for a new use: usable, one slot, push counters at 0. The queue with
  // its queue_size, the limit and the busy count stay. Pushes begun before are refused.
  void reset();
  // Takes the channel into use for a group: reset, id, idle clock started.
  void TakeIntoUse(const toolkit::base::Any& groupID);

  toolkit::base::Error Push(MultiGroupTaskRecPtr rec);
  // Push for the use numbered `use` (UseNumber() when the caller found the channel): refused
  // like a marked channel once the channel has been taken into use again since.
  toolkit::base::Error Push(MultiGroupTaskRecPtr rec, std::uint32_t use);
  std::uint32_t UseNumber() const { return use_.load(); }
  // The first record, or nullptr when the queue is empty.
  MultiGroupTaskRecPtr Pop();

  bool tryBeginWork();
  // Gives a slot back; a count below 0 is reported on standard error as a "[BUG]" line.
  bool endWork();
  bool needWorker() const;
  bool tryMarkCleanup(double idleLimitSecs);

  // The identifier as text for messages: "NIL", a text's first 64 characters, decimal for
  // the common integer kinds, the shortest form of a float, else "<type>:<value>" cut to
  // 64 characters.
  std::string IDText() const;

  // Test seam: when set, Push calls it on the pushing routine once the state check has
  // passed (Checked) and once the record is counted in queue_size (Counted), so a test can
  // put a cleanup or a new use in between. Set it only while no routine uses the channel.
  enum class PushStep { Checked, Counted };
  std::function<void(PushStep)> onPushStep;

  std::atomic<std::int32_t> state{0};  // 0 usable, 1 marked for cleanup
  std::atomic<std::int32_t> task_current_busy_cnt{0};
  std::atomic<std::int32_t> task_current_work_cnt{0};
  std::atomic<std::int32_t> work_max_cnt{1};  // 0: no limit
  std::atomic<std::uint32_t> push_cnt{0};
  std::atomic<std::int32_t> queue_size{0};
  const std::int32_t max_queue_size;
  std::atomic<std::int32_t> push_err_n{0};
  toolkit::base::Any id;
  SyncQueue<MultiGroupTaskRecPtr> dataQueue;
  // Steady-clock nanoseconds of the last time the channel became idle; 0 before use.
  std::atomic<std::int64_t> last_activity{0};

 private:
  toolkit::base::Error refuseUnusable();

  std::atomic<std::int32_t>& objCounter_;
  // Raised by every reset: a push that sees it change was begun for an earlier use.
  std::atomic<std::uint32_t> use_{0};
};

}  // namespace toolkit::concurrent
