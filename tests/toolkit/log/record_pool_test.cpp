#include "toolkit/log/record_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "toolkit/concurrent/sync_queue.h"

namespace toolkit::log {
namespace {

// A record dropped on another thread comes back to its maker emptied, its message room
// kept and an outsized text let go.
TEST(RecordPoolTest, RecordDroppedElsewhereComesBackEmpty) {
  auto record = NewLogRecord();
  const LogRecord* address = record.get();
  record->Level = 6;
  record->Created = toolkit::base::Now();
  record->Source = "a/b.F:1";
  record->Typestr = "DB";
  record->Msg.assign(300, 'x');
  record->Buf.assign(5000, 'b');  // beyond the room a pooled record keeps
  const std::size_t room = record->Msg.capacity();
  std::thread([held = LogRecordPtr(std::move(record))]() mutable { held.reset(); }).join();

  // The stock hands out the last returned record first.
  auto again = NewLogRecord();
  ASSERT_EQ(again.get(), address);
  EXPECT_EQ(again->Level, 0);
  EXPECT_EQ(again->Created, toolkit::base::TimePoint{});
  EXPECT_TRUE(again->Source.empty());
  EXPECT_TRUE(again->Typestr.empty());
  EXPECT_TRUE(again->Msg.empty());
  EXPECT_TRUE(again->Buf.empty());
  EXPECT_EQ(again->Msg.capacity(), room);
  EXPECT_LT(again->Buf.capacity(), 1024u);
}

// Beyond the pooled records a thread still gets records; they are ordinary ones.
TEST(RecordPoolTest, MoreRecordsInUseThanThePoolHolds) {
  std::vector<std::shared_ptr<LogRecord>> held;
  for (int i = 0; i < kMaxRecordsPerThread + 100; ++i) {
    held.push_back(NewLogRecord());
    held.back()->Msg = std::to_string(i);
  }
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->Msg, std::to_string(i));
}

// Records outlive the thread that made them and are freed by whoever drops them last
// (AddressSanitizer reports a leak or a use after free otherwise).
TEST(RecordPoolTest, RecordsOutliveTheirThread) {
  std::vector<LogRecordPtr> held;
  std::thread([&] {
    for (int i = 0; i < 10; ++i) {
      auto record = NewLogRecord();
      record->Msg = "from a finished thread " + std::to_string(i);
      held.push_back(std::move(record));
    }
    NewLogRecord();  // one returned before the thread ends
  }).join();
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->Msg, "from a finished thread " + std::to_string(i));
  held.clear();
}

// Makers and droppers on many threads at once (ThreadSanitizer checks the hand-backs).
TEST(RecordPoolTest, ManyThreadsMakeAndDropEachOthersRecords) {
  constexpr int kMakers = 4, kDroppers = 2, kEach = 20000;
  toolkit::concurrent::SyncQueue<LogRecordPtr> handover;
  std::atomic<int> dropped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kMakers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto record = NewLogRecord();
        record->Msg = std::to_string(t * kEach + i);
        handover.Push(std::move(record));
      }
    });
  for (int t = 0; t < kDroppers; ++t)
    threads.emplace_back([&] {
      std::vector<LogRecordPtr> batch;
      while (dropped.load() < kMakers * kEach) {
        batch.clear();
        if (handover.PopBatch(batch, 32) == 0) std::this_thread::yield();
        for (const LogRecordPtr& record : batch) EXPECT_FALSE(record->Msg.empty());
        dropped.fetch_add(static_cast<int>(batch.size()));
      }
    });
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace toolkit::log
