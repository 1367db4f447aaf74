/*
 * Exercises SafeLogger from the producer's side: records are pushed on the test's thread and
 * handed to the writers by a separate routine. Since delivery is asynchronous, the tests wait on
 * the writer, or call Close, before they look at what arrived. RecordingWriter shows content and
 * order, while BlockingWriter holds the routine inside its first record so that the cache can be
 * filled to a known count. A held writer has to be released before Close can finish.
 */
#include "toolkit/log/safe_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "toolkit/log/fd_capture.h"
#include "toolkit/log/test_writers.h"

namespace toolkit::log {
namespace {

using test::BlockingWriter;
using test::RecordingWriter;

// Where::current() is evaluated inside this helper, so its records carry this line and not the
// caller's. Tests that check Source call the logger's own methods instead.
template <class... A>
void Infof(SafeLogger& logger, std::string_view format, const A&... args) {
  logger.Infof(format, detail::Pack(args...), Where::current());
}

TEST(SafeLoggerTest, MessageRules) {
  auto logger = NewSafeLogger(0);
  auto writer = std::make_shared<RecordingWriter>();
  logger->AddWriter(writer);
  Infof(*logger, "100%d %s");               // no args: the format unchanged
  Infof(*logger, "", "a", 1, 2);            // no format: Sprint
  Infof(*logger, "%d-%s", 7, "x");          // printf-style
  Infof(*logger, "", 1, 2, "b", "c", 3.5);  // blanks only between two non-texts
  // Delivery happens on the logger's routine, so the indexing below is valid only once all four
  // records are in. ASSERT leaves the test if they never come.
  ASSERT_TRUE(writer->WaitFor(4));
  auto records = writer->Records();
  EXPECT_EQ(records[0]->Msg, "100%d %s");
  EXPECT_EQ(records[1]->Msg, "a1 2");
  EXPECT_EQ(records[2]->Msg, "7-x");
  EXPECT_EQ(records[3]->Msg, "1 2bc3.5");
  logger->Close();
}

TEST(SafeLoggerTest, LevelsTypesSourceAndTime) {
  auto logger = NewSafeLogger(0);
  auto writer = std::make_shared<RecordingWriter>();
  logger->AddWriter(writer);
  const std::array<Any, 1> args{Any("v")};
  const toolkit::base::TimePoint before = toolkit::base::Now();
  // One location is shared by the seven calls, so a single line number can be expected for all of
  // them.
  const Where here = Where::current();
  logger->Debugf("%s", args, here);
  logger->Infof("%s", args, here);
  logger->Warnf("%s", args, here);
  logger->Errf("%s", args, here);
  logger->WarnTypef("DB", "%s", args, here);
  logger->Msgf("T7", 7, here, "%s", args);
  logger->Err(args, here);
  ASSERT_TRUE(writer->WaitFor(7));
  logger->Close();
  struct Want {
    LogLevel level;
    const char* type;
  };
  // The rows follow the order of the calls above. Err logs at level 6 like Errf, and Msgf takes
  // its type and level straight from the caller.
  const Want wants[] = {{2, ""}, {4, ""}, {5, ""}, {6, ""}, {5, "DB"}, {7, "T7"}, {6, ""}};
  auto records = writer->Records();
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    EXPECT_EQ(records[i]->Level, wants[i].level) << i;
    EXPECT_EQ(records[i]->Typestr, wants[i].type) << i;
    EXPECT_EQ(records[i]->Msg, "v") << i;
    // A path outside src/ is cut to its base name, and TestBody is the method that gtest's TEST
    // macro puts this code in.
    EXPECT_EQ(records[i]->Source, "safe_logger_test.TestBody:" + std::to_string(here.line())) << i;
    EXPECT_GE(records[i]->Created, before) << i;
  }
}

TEST(SafeLoggerTest, RecordsReachWritersInOrder) {
  auto logger = NewSafeLogger(0);
  // Both writers append to this vector, each under its own mutex, so it depends on one routine
  // calling them in turn.
  std::vector<std::string> journal;
  auto first = std::make_shared<RecordingWriter>("A", &journal);
  auto second = std::make_shared<RecordingWriter>("B", &journal);
  logger->AddWriter(first);
  logger->AddWriter(second);
  for (int i = 0; i < 3; ++i) Infof(*logger, "%d", i);
  // Waiting for the second writer is enough, because each record reaches the first one before it.
  ASSERT_TRUE(second->WaitFor(3));
  logger->Close();
  EXPECT_EQ(journal, (std::vector<std::string>{"A:0", "B:0", "A:1", "B:1", "A:2", "B:2"}));
  EXPECT_TRUE(first->Closed());
  EXPECT_TRUE(second->Closed());
}

TEST(SafeLoggerTest, ManyThreadsKeepTheirOwnOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  auto logger = NewSafeLogger(0);
  auto writer = std::make_shared<RecordingWriter>();
  logger->AddWriter(writer);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) Infof(*logger, "%d %d", t, i);
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(writer->WaitFor(kThreads * kPerThread));
  logger->Close();
  // next[t] is the number that the next record of thread t must carry. Records of different
  // threads may mix freely, but a gap, a repeat or a swap within one thread breaks the match.
  std::vector<int> next(kThreads, 0);
  for (const LogRecordPtr& record : writer->Records()) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(record->Msg.c_str(), "%d %d", &t, &i), 2);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(logger->PushCount(), kThreads * kPerThread);
}

TEST(SafeLoggerTest, CloseRightAfterNewClosesTheWriters) {
  auto logger = NewSafeLogger(1024);
  auto writer = std::make_shared<RecordingWriter>();
  logger->AddWriter(writer);
  logger->Close();
  EXPECT_TRUE(writer->Closed());
  logger->Close();  // a second Close returns at once
}

TEST(SafeLoggerTest, CloseDropsCachedRecords) {
  auto logger = NewSafeLogger(0);
  auto writer = std::make_shared<BlockingWriter>();
  logger->AddWriter(writer);
  for (int i = 0; i < 10; ++i) Infof(*logger, "%d", i);
  // Record 0 must be in the writer's hands before Close starts. Otherwise Close could drop all ten
  // and the count below would be 0 instead of 1.
  ASSERT_TRUE(writer->WaitHeld());
  std::thread closer([&] { logger->Close(); });
  // Close cannot finish while the record in hand is being written.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer->Closed());
  // Release has to precede the join, since the closing thread waits for the held write to end.
  writer->Release();
  closer.join();
  EXPECT_TRUE(writer->Closed());
  // Record 0 was in hand and is finished; the nine still in the cache are dropped.
  EXPECT_EQ(writer->Received(), 1);
  // After Close records are still accepted but never delivered.
  Infof(*logger, "late");
  // PushCount counts what was accepted, not what was delivered: the ten from the loop plus the
  // late one.
  EXPECT_EQ(logger->PushCount(), 11);
  EXPECT_EQ(writer->Received(), 1);
}

TEST(SafeLoggerTest, WaitDrainedReturnsOnceEveryRecordIsHandedOver) {
  auto logger = NewSafeLogger(0);
  // The deadline has already passed, yet an empty logger still gives true, so the state counts
  // before the time does.
  EXPECT_TRUE(logger->WaitDrained(std::chrono::steady_clock::now()));
  auto writer = std::make_shared<BlockingWriter>();
  logger->AddWriter(writer);
  Infof(*logger, "held");
  ASSERT_TRUE(writer->WaitHeld());
  for (int i = 0; i < 10; ++i) Infof(*logger, "%d", i);
  // The ten records cannot leave the cache while the writer is held, so this wait runs out after
  // 50 ms.
  EXPECT_FALSE(logger->WaitDrained(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  std::atomic<bool> drained{false};
  // The waiter may start before or after Release; the result must be true in both cases.
  std::thread waiter(
      [&] { drained = logger->WaitDrained(std::chrono::steady_clock::now() + std::chrono::seconds(10)); });
  writer->Release();
  waiter.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(logger->CacheCount(), 0);
  logger->Close();
  // The count is read after Close because the last record may have left the cache and still be on
  // its way through the writer. The total is the held record plus ten.
  EXPECT_EQ(writer->Received(), 11);
}

TEST(SafeLoggerTest, FullCacheDropsAndReportsOnce) {
  constexpr int kLimit = 8;
  auto logger = NewSafeLogger(kLimit);
  auto writer = std::make_shared<BlockingWriter>();
  logger->AddWriter(writer);
  Infof(*logger, "held");
  ASSERT_TRUE(writer->WaitHeld());
  test::FdCapture stderrCapture(2);
  // The held record has already left the cache, so 8 of these 33 records fit and 25 are refused.
  // PushCount then stands at 1 + 8 = 9.
  for (int i = 0; i < kLimit + 25; ++i) Infof(*logger, "%d", i);
  stderrCapture.Restore();
  EXPECT_EQ(logger->PushCount(), 1 + kLimit);
  EXPECT_EQ(logger->PushFailCount(), 25);
  const std::string report = stderrCapture.Text();
  // regex_match has to cover the whole captured text, so a second report for the other 24 refused
  // records would fail here.
  EXPECT_TRUE(std::regex_match(
      report, std::regex("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]日志堆积\\[8\\]已经满了, 最大缓存数量\\[8\\], "
                         "压入日志将被忽略, 当前日志执行:test::BlockingWriter, 耗时:\\d+ ms\n")))
      << report;
  writer->Release();
  logger->Close();
}

TEST(SafeLoggerTest, OverflowBeforeAnyDeliveryNamesNoWriter) {
  auto logger = NewSafeLogger(1);  // no writer: nothing is ever handed out
  test::FdCapture stderrCapture(2);
  // The routine polls every 100 ms, so a burst overruns a cache of one.
  for (int i = 0; i < 100000 && logger->PushFailCount() == 0; ++i) Infof(*logger, "%d", i);
  stderrCapture.Restore();
  // The burst loop also ends after 100000 records, so this check tells a real overflow from a loop
  // that simply ran out.
  ASSERT_GT(logger->PushFailCount(), 0);
  EXPECT_NE(stderrCapture.Text().find("当前日志执行:<nil>, 耗时:0 ms\n"), std::string::npos) << stderrCapture.Text();
  logger->Close();
}

TEST(SafeLoggerTest, NoLimitNeverDrops) {
  auto logger = NewSafeLogger(0);
  auto writer = std::make_shared<BlockingWriter>();
  logger->AddWriter(writer);
  Infof(*logger, "held");
  ASSERT_TRUE(writer->WaitHeld());
  for (int i = 0; i < 5000; ++i) Infof(*logger, "%d", i);
  // The 5000 cached records and the held one are all accepted, far beyond the limit of 8 used
  // above.
  EXPECT_EQ(logger->PushCount(), 5001);
  EXPECT_EQ(logger->PushFailCount(), 0);
  writer->Release();
  logger->Close();
}

// A writer that throws ends the routine; Close then returns without closing the writers.
class ThrowingWriter : public RecordingWriter {
 public:
  void LogWrite(const LogRecordPtr& record) override {
    // The record is stored before the throw, which lets the test's WaitFor see that the writer was
    // reached.
    RecordingWriter::LogWrite(record);
    throw std::runtime_error("writer broke");
  }
};

TEST(SafeLoggerTest, ThrowingWriterEndsTheRoutine) {
  test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());  // the failure dump goes to ./log
  auto logger = NewSafeLogger(4);
  auto writer = std::make_shared<ThrowingWriter>();
  logger->AddWriter(writer);
  {
    test::FdCapture stdoutCapture(1);  // PanicHandler echoes the failure there
    Infof(*logger, "boom");
    ASSERT_TRUE(writer->WaitFor(1));
    // Close has to return although the routine is ended by the exception and no longer serves the
    // cache.
    logger->Close();
  }
  EXPECT_FALSE(writer->Closed());
  EXPECT_EQ(writer->Records().size(), 1u);
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace toolkit::log
