/*
 * Checks the task queue of one group: its limit on queued records, its limit on work slots held at
 * once, and its cycle of use. TakeIntoUse ties the channel to a group, Push and Pop move records,
 * and tryBeginWork and endWork take and return a slot. tryMarkCleanup closes an idle, empty
 * channel to pushes until it is reset or taken into use again. The race tests run cleanup steps
 * from a hook inside Push or between its caller's steps, so each interleaving happens in one
 * thread and in a fixed order.
 */
#include "toolkit/concurrent/multi_group_task_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using toolkit::base::Any;
using toolkit::concurrent::multi_group_task_channel;
using toolkit::concurrent::MultiGroupTaskRec;

// The number is the record's only argument, so a test can tell by Args[0] which record it popped.
std::unique_ptr<MultiGroupTaskRec> Rec(int n) {
  auto rec = std::make_unique<MultiGroupTaskRec>();
  rec->Args = {Any(n)};
  return rec;
}

// A channel with a queue limit of 4, in use for the group "g".
class ChannelTest : public testing::Test {
 protected:
  ChannelTest() : channel_(4, objects_) { channel_.TakeIntoUse(Any("g")); }

  // Has to stay declared above channel_: members are built in this order, and the channel's
  // constructor is given the counter.
  std::atomic<std::int32_t> objects_{0};
  multi_group_task_channel channel_;
};

TEST_F(ChannelTest, QueueLimitRefusesTheRecordBeyondItUntilOneIsTaken) {
  EXPECT_EQ(objects_.load(), 1);
  // An Error tests true when it holds an error, so false means that the record was accepted.
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(channel_.Push(Rec(i))) << i;
  toolkit::base::Error refused = channel_.Push(Rec(5));
  EXPECT_EQ(refused.Message(), "队列[g]超过堆积数量[4]！");
  EXPECT_EQ(channel_.queue_size.load(), 4);
  EXPECT_EQ(channel_.push_err_n.load(), 1);
  EXPECT_EQ(channel_.Pop()->Args[0], Any(1));
  // The Pop above freed one place. Record 5 was dropped when it was refused, so 6 follows 4 in the
  // queue.
  EXPECT_FALSE(channel_.Push(Rec(6)));
  for (int expected : {2, 3, 4, 6}) EXPECT_EQ(channel_.Pop()->Args[0], Any(expected));
  EXPECT_EQ(channel_.Pop(), nullptr);
  EXPECT_EQ(channel_.queue_size.load(), 0);
  // Counts accepted records only: 1, 2, 3, 4 and 6.
  EXPECT_EQ(channel_.push_cnt.load(), 5u);
}

TEST_F(ChannelTest, OneWorkSlotAndOnlyWhenThereIsWork) {
  EXPECT_FALSE(channel_.tryBeginWork());
  EXPECT_FALSE(channel_.needWorker());
  ASSERT_FALSE(channel_.Push(Rec(1)));
  // needWorker only asks; the slot is taken by tryBeginWork. After that needWorker turns false
  // although the record is still queued, because the one slot is in use.
  EXPECT_TRUE(channel_.needWorker());
  EXPECT_TRUE(channel_.tryBeginWork());
  EXPECT_FALSE(channel_.tryBeginWork());
  EXPECT_FALSE(channel_.needWorker());
  channel_.endWork();
  EXPECT_TRUE(channel_.tryBeginWork());
  channel_.endWork();

  channel_.work_max_cnt = 0;  // no limit
  EXPECT_TRUE(channel_.tryBeginWork());
  EXPECT_TRUE(channel_.tryBeginWork());
  channel_.endWork();
  channel_.endWork();
}

TEST_F(ChannelTest, SlotsHeldByRacingRoutinesNeverExceedTheLimit) {
  // Never popped, so an attempt below can fail only for want of a slot, not for want of work.
  ASSERT_FALSE(channel_.Push(Rec(1)));
  channel_.work_max_cnt = 2;
  std::atomic<int> holding{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!channel_.tryBeginWork()) continue;
        int now = holding.fetch_add(1) + 1;
        // Raises most to now unless another thread has already put it as high. A failed exchange
        // loads the current value into seen, and the loop ends once that is not below now.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Has to come before endWork: with the slot returned first, another thread could take it
        // and count itself while this one is still counted, giving 3 under a limit of 2.
        holding.fetch_sub(1);
        channel_.endWork();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(channel_.task_current_work_cnt.load(), 0);
}

TEST_F(ChannelTest, SlotUnderflowIsReportedAsABug) {
  testing::internal::CaptureStderr();
  // No slot is held, so the count drops from 0 to -1; this is written to stderr and not thrown.
  channel_.endWork();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[BUG][g]endWork cnt err:-1, (-1)\r\n");
}

TEST_F(ChannelTest, CleanupMarkNeedsAnIdleEmptyChannelAndThenRefusesPushes) {
  ASSERT_FALSE(channel_.Push(Rec(1)));
  // Outlasts the idle limit of 0, which leaves the queued record as the reason for the refusal.
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(channel_.tryMarkCleanup(0));  // queued records
  channel_.Pop();
  ASSERT_FALSE(channel_.Push(Rec(2)));
  ASSERT_TRUE(channel_.tryBeginWork());
  // Empties the queue while the slot is held, so that only the slot can stand in the way of the
  // mark.
  channel_.Pop();
  EXPECT_FALSE(channel_.tryMarkCleanup(0));  // a slot is held
  channel_.endWork();
  EXPECT_FALSE(channel_.tryMarkCleanup(60));  // not idle long enough
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(channel_.tryMarkCleanup(0));
  EXPECT_FALSE(channel_.tryMarkCleanup(0));  // already marked
  EXPECT_EQ(channel_.Push(Rec(3)).Message(), "队列[g]被标记为不可用,请重新进行压入！");
  EXPECT_EQ(channel_.push_err_n.load(), 1);

  // Takes the mark off, and pushes are accepted again without a new TakeIntoUse.
  channel_.reset();
  EXPECT_EQ(channel_.state.load(), 0);
  EXPECT_FALSE(channel_.Push(Rec(4)));

  multi_group_task_channel unused(4, objects_);
  EXPECT_FALSE(unused.tryMarkCleanup(0));  // never taken into use: no idle clock
}

// The executor's idle cleanup marks a channel, retires it and hands it back to the pool,
// where the next group takes it into use. Here those steps land inside a push, at each of
// its steps: the push is either refused or keeps the channel in use, and the next use never
// gets its record nor a count below its queue's length.
TEST(ChannelCleanupRaceTest, PushUnderWayNeverLeavesARecordForTheNextUse) {
  using Step = multi_group_task_channel::PushStep;
  // What the hook does to the channel at a step. Mark and MarkRefused make the same call and
  // differ in the result they expect.
  enum class Action { None, Mark, MarkRefused, MarkAndRetake, Retake };
  struct Case {
    const char* name;
    Action atChecked, atCounted;
    bool accepted;
    bool staysMarked;
  };
  // In the first row the mark succeeds because the record is not counted yet, so the push has to
  // notice it afterwards. In the second the channel is open again when the push goes on, so its
  // state alone cannot give the change away. In the third the new use begins with the old push
  // already counted, and must not keep that count. In the last the counted record itself holds off
  // the cleanup.
  const Case cases[] = {
      {"marked after the check", Action::Mark, Action::None, false, true},
      {"retired and taken into use after the check", Action::MarkAndRetake, Action::None, false, false},
      {"marked after the check, taken into use after the count", Action::Mark, Action::Retake, false, false},
      {"cleanup tried after the count", Action::None, Action::MarkRefused, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::int32_t> objects{0};
    multi_group_task_channel channel(4, objects);
    channel.TakeIntoUse(Any("g"));
    std::this_thread::sleep_for(2ms);  // idle for longer than the limit of 0 below
    channel.onPushStep = [&](Step step) {
      // Any step other than Checked runs atCounted.
      switch (step == Step::Checked ? c.atChecked : c.atCounted) {
        case Action::None:
          break;
        case Action::Mark:
          EXPECT_TRUE(channel.tryMarkCleanup(0));
          break;
        case Action::MarkRefused:
          EXPECT_FALSE(channel.tryMarkCleanup(0));
          break;
        case Action::MarkAndRetake:
          EXPECT_TRUE(channel.tryMarkCleanup(0));
          channel.TakeIntoUse(Any("next"));
          break;
        case Action::Retake:
          channel.TakeIntoUse(Any("next"));
          break;
      }
    };
    toolkit::base::Error err = channel.Push(Rec(1));
    // The hook has to go before the pushes below, which would otherwise run the row's actions
    // again.
    channel.onPushStep = nullptr;

    if (c.accepted) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(channel.queue_size.load(), 1);
      EXPECT_EQ(channel.Pop()->Args[0], Any(1));
    } else {
      // Only the ending is compared: the group named before it may be the old one or the next,
      // depending on the row.
      EXPECT_TRUE(err.Message().ends_with("]被标记为不可用,请重新进行压入！")) << err.Message();
    }
    EXPECT_EQ(channel.Pop(), nullptr);
    EXPECT_EQ(channel.queue_size.load(), 0);
    EXPECT_EQ(channel.state.load(), c.staysMarked ? 1 : 0);

    if (c.staysMarked) channel.TakeIntoUse(Any("next"));  // as the executor does with a pooled channel
    // The next use must find its own record alone, with a count of 1 and nothing left from the
    // refused push.
    ASSERT_FALSE(channel.Push(Rec(2)));
    EXPECT_EQ(channel.queue_size.load(), 1);
    EXPECT_EQ(channel.Pop()->Args[0], Any(2));
    EXPECT_EQ(channel.Pop(), nullptr);
    EXPECT_EQ(channel.queue_size.load(), 0);
  }
}

TEST(ChannelIDTextTest, IdentifierForms) {
  const std::string long64(64, 'a');
  // Each of these characters takes three bytes in UTF-8. The text is cut after 64 characters, 192
  // of the 210 bytes; a cut after 64 bytes would split the 22nd character.
  std::string chinese;
  for (int i = 0; i < 70; ++i) chinese += "组";
  struct Case {
    Any id;
    std::string text;
  };
  // Some types show their bare value and others carry their type name in front: int32 5 gives "5",
  // while uint16 5 gives "uint16:5".
  const Case cases[] = {
      {Any(), "NIL"},
      {Any(long64 + "bcd"), long64},
      {Any(chinese), chinese.substr(0, 64 * 3)},
      {Any(std::int8_t{-8}), "-8"},
      {Any(5), "5"},
      {Any(std::int64_t{-64}), "-64"},
      {Any(toolkit::base::PlatformInt{7}), "7"},
      {Any(std::uint8_t{8}), "8"},
      {Any(32u), "32"},
      {Any(toolkit::base::PlatformUint{9}), "9"},
      {Any(1.5), "1.5"},
      {Any(0.25f), "0.25"},
      {Any(std::uint16_t{5}), "uint16:5"},
      {Any(std::int16_t{-3}), "int16:-3"},
      {Any(std::uint64_t{6}), "uint64:6"},
      {Any(true), "bool:true"},
  };
  std::atomic<std::int32_t> objects{0};
  for (const Case& c : cases) {
    multi_group_task_channel channel(1, objects);
    channel.TakeIntoUse(c.id);
    EXPECT_EQ(channel.IDText(), c.text) << c.id.TypeName();
  }
  // Each channel died at the end of its turn of the loop and took itself off the shared count.
  EXPECT_EQ(objects.load(), 0);
}

// A poster that found the channel for its group, then lost it to cleanup and to the next
// group before its push: the push names the use it found and is refused.
TEST(ChannelCleanupRaceTest, APushForAnEarlierUseIsRefused) {
  std::atomic<std::int32_t> objects{0};
  multi_group_task_channel channel(4, objects);
  channel.TakeIntoUse(Any("g"));
  // Read while the channel still belongs to "g"; the number changes when the channel is taken into
  // use again.
  const std::uint32_t found = channel.UseNumber();
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(channel.tryMarkCleanup(0));
  channel.TakeIntoUse(Any("next"));
  // The channel is open at this point, so a push without the number would be accepted and "next"
  // would get a record meant for "g".
  toolkit::base::Error err = channel.Push(Rec(1), found);
  EXPECT_TRUE(err.Message().ends_with("]被标记为不可用,请重新进行压入！")) << err.Message();
  EXPECT_EQ(channel.Pop(), nullptr);
  EXPECT_EQ(channel.queue_size.load(), 0);
  EXPECT_FALSE(channel.Push(Rec(2), channel.UseNumber()));
  EXPECT_EQ(channel.Pop()->Args[0], Any(2));
}

}  // namespace
