/*
 * Queues the records of one group and decides who may drain them and when the channel may be
 * retired. Push raises queue_size, with state and use_ checked before and after, and only then
 * touches dataQueue. A drainer takes a slot with tryBeginWork, empties the queue through Pop and
 * returns the slot with endWork, which restarts the idle clock. tryMarkCleanup reads the same
 * counters to close an idle channel, and TakeIntoUse opens it again under a new use number.
 */
#include "toolkit/concurrent/multi_group_task_channel.h"

#include <chrono>

#include "toolkit/base/format.h"
#include "toolkit/base/stdio.h"
#include "toolkit/base/utf8.h"

namespace toolkit::concurrent {
namespace {

using toolkit::base::Any;
using toolkit::base::Error;

constexpr std::size_t kIDTextMax = 64;

std::int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The first n code points of text (bytes that are not UTF-8 count one each).
std::string FirstCharacters(const std::string& text, std::size_t n) {
  // A step of at least one byte keeps the loop moving when nothing decodes. With n = 2, "aéb"
  // moves at from 0 to 1 to 3 and yields "aé", so a character is not split.
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < text.size(); ++count) {
    std::size_t len = 0;
    toolkit::base::DecodeUtf8(std::string_view(text).substr(at), len);
    at += len == 0 ? 1 : len;
  }
  return text.substr(0, at);
}

}  // namespace

multi_group_task_channel::multi_group_task_channel(std::int32_t maxQueueSize, std::atomic<std::int32_t>& objCounter)
    : max_queue_size(maxQueueSize), objCounter_(objCounter) {
  objCounter_.fetch_add(1);
}

multi_group_task_channel::~multi_group_task_channel() { objCounter_.fetch_sub(1); }

void multi_group_task_channel::reset() {
  // Before the state opens: a push that sees the new use's state also sees the new use.
  use_.fetch_add(1);
  state.store(0);
  task_current_work_cnt.store(0);
  work_max_cnt.store(1);
  push_cnt.store(0);
  push_err_n.store(0);
}

void multi_group_task_channel::TakeIntoUse(const Any& groupID) {
  reset();
  id = groupID;
  // Without a fresh time the idle period of the previous use would still count, and the next
  // cleanup could retire the channel at once.
  last_activity.store(SteadyNow());
}

Error multi_group_task_channel::Push(MultiGroupTaskRecPtr rec) { return Push(std::move(rec), use_.load()); }

Error multi_group_task_channel::Push(MultiGroupTaskRecPtr rec, std::uint32_t use) {
  if (state.load() != 0 || use_.load() != use) return refuseUnusable();
  if (onPushStep) onPushStep(PushStep::Checked);
  // Raising first and comparing the result reserves a place, so two pushes cannot both take the
  // last one. With a limit of 2, the raises to 1 and 2 pass; the raise to 3 is refused and taken
  // back.
  if (queue_size.fetch_add(1) + 1 > max_queue_size) {
    queue_size.fetch_sub(1);
    push_err_n.fetch_add(1);
    return Error(toolkit::base::Sprintf("队列[%v]超过堆积数量[%d]！", id, max_queue_size));
  }
  if (onPushStep) onPushStep(PushStep::Counted);
  // The channel may have been marked (and retired, and taken into use again) since the
  // check above. A mark set after the raise sees the raise and is undone; one set before it
  // is seen here, as is a new use, and the raise is taken back.
  if (state.load() != 0 || use_.load() != use) {
    queue_size.fetch_sub(1);
    return refuseUnusable();
  }
  push_cnt.fetch_add(1);
  dataQueue.Push(std::move(rec));
  return Error();
}

Error multi_group_task_channel::refuseUnusable() {
  push_err_n.fetch_add(1);
  return Error(toolkit::base::Sprintf("队列[%v]被标记为不可用,请重新进行压入！", id));
}

MultiGroupTaskRecPtr multi_group_task_channel::Pop() {
  std::optional<MultiGroupTaskRecPtr> rec = dataQueue.Pop();
  if (!rec) return nullptr;
  queue_size.fetch_sub(1);
  return std::move(*rec);
}

bool multi_group_task_channel::tryBeginWork() {
  if (queue_size.load() == 0) return false;
  const std::int32_t max = work_max_cnt.load();
  if (max == 0) {
    task_current_work_cnt.fetch_add(1);
    return true;
  }
  if (task_current_work_cnt.load() >= max) return false;
  // Two callers can both pass the load above. With a maximum of 1 they raise the count to 1 and 2;
  // the second sees 2 and gives its raise back.
  if (task_current_work_cnt.fetch_add(1) + 1 <= max) return true;
  task_current_work_cnt.fetch_sub(1);
  return false;
}

bool multi_group_task_channel::endWork() {
  const std::int32_t left = task_current_work_cnt.fetch_sub(1) - 1;
  if (left == 0) last_activity.store(SteadyNow());
  if (left < 0)
    toolkit::base::WriteStderr(
        toolkit::base::Sprintf("[BUG][%v]endWork cnt err:%d, (%d)\r\n", id, left, task_current_work_cnt.load()));
  return true;
}

bool multi_group_task_channel::needWorker() const {
  return task_current_work_cnt.load() < work_max_cnt.load() && queue_size.load() != 0;
}

bool multi_group_task_channel::tryMarkCleanup(double idleLimitSecs) {
  if (queue_size.load() > 0 || task_current_work_cnt.load() > 0) return false;
  const std::int64_t idleSince = last_activity.load();
  if (idleSince == 0) return false;
  const double idleSecs = static_cast<double>(SteadyNow() - idleSince) / 1e9;
  std::int32_t usable = 0;
  if (idleSecs > idleLimitSecs && state.compare_exchange_strong(usable, 1)) {
    // Push raises queue_size and then reads state, while this code sets state and then reads
    // queue_size, so at least one side sees the other. Swapping either order could leave a record
    // in a retired channel.
    if (queue_size.load() > 0) {
      state.store(0);
      return false;
    }
    return true;
  }
  return false;
}

std::string multi_group_task_channel::IDText() const {
  using Kind = Any::Kind;
  switch (id.GetKind()) {
    case Kind::Empty:
      return "NIL";
    case Kind::Text:
      return FirstCharacters(*id.Text(), kIDTextMax);
    case Kind::Int8:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Int:
    case Kind::Uint8:
    case Kind::Uint32:
    case Kind::Uint:
    case Kind::Float32:
    case Kind::Float64:
      return id.DefaultText();
    default:
      return FirstCharacters(id.TypeName() + ":" + id.DefaultText(), kIDTextMax);
  }
}

}  // namespace toolkit::concurrent
