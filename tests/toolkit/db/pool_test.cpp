// The handle's connection pool, on a driver without a database.
#include "toolkit/db/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <string_view>
#include <thread>

#include "db_test_support.h"
#include "support/fake_driver.h"
#include "support/wait.h"
#include "toolkit/db/sql.h"

namespace toolkit::db {
namespace {

using namespace std::chrono_literals;

// Each test gets its own FakeState, which the fake driver writes to and the test reads afterwards:
// the statement log, connects made, connections open. Some tests drive a ConnPool directly to see
// its waiters, others go through a DB from OpenFake. The first PoolOptions value caps the
// connections, the second limits the wait for a free one.
class PoolTest : public testing::Test {
 protected:
  // A handle on a fake driver registered under a fresh name.
  std::shared_ptr<DB> OpenFake(PoolOptions options) {
    const std::string name = test::UniqueName("fake");
    // Registering a name that is already taken fails, so each call needs its own.
    EXPECT_FALSE(RegisterDriver(name, std::make_shared<test::FakeDriver>(options, state_)));
    auto [db, err] = Open(name, "");
    EXPECT_FALSE(err) << err.Message();
    return db;
  }

  std::shared_ptr<test::FakeState> state_ = std::make_shared<test::FakeState>();
};

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  ConnPool pool(std::make_shared<test::FakeDriver>(PoolOptions{1, 60s}, state_), "");
  auto [held, err] = pool.Acquire();
  ASSERT_FALSE(err);
  std::vector<std::thread> waiters;
  for (int i = 1; i <= 3; ++i) {
    waiters.emplace_back([&pool, i] {
      auto [conn, acquireErr] = pool.Acquire();
      ASSERT_FALSE(acquireErr);
      // Logged while holding the only connection, so the log order is the order of service.
      conn->Exec("waiter " + std::to_string(i), {});
      pool.Release(std::move(conn));
    });
    // Starts the next thread only once this one is queued; otherwise the threads could arrive in
    // any order.
    ASSERT_TRUE(test::WaitUntil([&] { return pool.Waiting() == static_cast<std::size_t>(i); }));
  }
  pool.Release(std::move(held));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(state_->Log(), (std::vector<std::string>{"waiter 1", "waiter 2", "waiter 3"}));
  // One connect in all: the held connection went from waiter to waiter.
  EXPECT_EQ(state_->connects, 1);
}

TEST_F(PoolTest, WaitEndsAfterTheTimeOut) {
  ConnPool pool(std::make_shared<test::FakeDriver>(PoolOptions{1, 20ms}, state_), "");
  auto [held, err] = pool.Acquire();
  ASSERT_FALSE(err);
  // The only connection is held by this same thread, so nothing but the time-out can end this
  // wait.
  auto [none, waitErr] = pool.Acquire();
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(IsCannotServe(waitErr));
  EXPECT_EQ(waitErr.Message(), "sql: no connection free after 20 ms");
  // A caller that gave up must leave the queue, or a later Release could pick it.
  EXPECT_EQ(pool.Waiting(), 0u);
  pool.Release(std::move(held));
}

TEST_F(PoolTest, LostConnectionIsDroppedAndTheNextStatementReconnects) {
  auto db = OpenFake(PoolOptions{1, 60s});
  EXPECT_TRUE(IsCannotServe(db->Exec("break").second));
  EXPECT_EQ(state_->open, 0);
  // With a limit of 1, this works only if the lost connection gave up its place.
  EXPECT_FALSE(db->Exec("after").second);
  EXPECT_EQ(state_->connects, 2);
}

TEST_F(PoolTest, FailedConnectGivesItsPlaceBack) {
  auto db = OpenFake(PoolOptions{1, 1s});
  // Set after OpenFake and still in time, because the first statement is what connects.
  state_->failConnects = 1;
  auto [result, err] = db->Exec("first");
  EXPECT_EQ(err.Message(), "fake: cannot connect");
  EXPECT_FALSE(db->Exec("second").second);  // would time out if the place were lost
}

TEST_F(PoolTest, CloseFailsWaitersAndLaterCallsButLetsATransactionFinish) {
  ConnPool pool(std::make_shared<test::FakeDriver>(PoolOptions{1, 60s}, state_), "");
  auto [held, err] = pool.Acquire();
  ASSERT_FALSE(err);
  Error waiterErr;
  std::thread waiter([&] { waiterErr = pool.Acquire().second; });
  // Without this, Close could run first and the thread would test a late call instead of a waiting
  // one.
  ASSERT_TRUE(test::WaitUntil([&] { return pool.Waiting() == 1; }));
  pool.Close();
  waiter.join();
  EXPECT_EQ(waiterErr.Message(), "sql: database is closed");
  EXPECT_TRUE(IsCannotServe(waiterErr));
  EXPECT_FALSE(held->Commit());  // the holder still finishes its work
  // After Close, a returned connection is closed instead of kept for reuse.
  pool.Release(std::move(held));
  EXPECT_EQ(state_->open, 0);
  EXPECT_EQ(pool.Acquire().second.Message(), "sql: database is closed");
}

TEST_F(PoolTest, TransactionHoldsOneConnectionUntilItEnds) {
  auto db = OpenFake(PoolOptions{2, 60s});
  auto [tx, err] = db->Begin();
  ASSERT_FALSE(err);
  EXPECT_FALSE(tx->Exec("in tx").second);
  EXPECT_FALSE(db->Exec("beside").second);  // served by the second connection
  EXPECT_EQ(state_->open, 2);
  tx.reset();  // dropped while open: rolled back
  EXPECT_EQ(state_->Log().back(), "ROLLBACK");
  EXPECT_EQ(db->Close(), Error());
  EXPECT_EQ(state_->open, 0);
}

TEST_F(PoolTest, ConcurrentCallersNeverShareAConnection) {
  auto db = OpenFake(PoolOptions{3, 60s});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads compete for three connections. Each runs 20 transactions (i = 0, 10, ... 190)
  // and 180 single statements.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (i % 10 == 0) {
          auto [tx, err] = db->Begin();
          // Stops at the first error, so tx is not touched after a failed Begin and a round counts
          // at most once.
          if (err || tx->Exec("in tx").second || tx->Commit()) ++failures;
        } else if (db->Exec("alone").second) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(state_->shared);
  // An upper bound only, as scheduling may never need all three at once.
  EXPECT_LE(state_->mostOpen, 3);
  (void)db->Close();
  EXPECT_EQ(state_->open, 0);
}

// A commit that becomes durable after its connection is handed back: the next caller uses the
// connection while the first still waits, and the first hears the sync's outcome.
TEST_F(PoolTest, ACommitWaitsForItsSyncWithItsConnectionAlreadyHandedBack) {
  for (const Error& syncOutcome : {Error(), CannotServeError("fake: sync failed")}) {
    SCOPED_TRACE(syncOutcome.Message());
    state_ = std::make_shared<test::FakeState>();
    std::promise<void> finishSync;
    // Shared because the callback holds a copy and waits on it again for the InsertRows below.
    std::shared_future<void> syncFinished = finishSync.get_future().share();
    std::atomic<bool> syncing{false};
    state_->commitSync = [&syncing, syncFinished, syncOutcome] {
      syncing = true;
      syncFinished.wait();
      return syncOutcome;
    };
    auto db = OpenFake(PoolOptions{1, 60s});
    Error committed;
    std::thread first([&] {
      auto [tx, err] = db->Begin();
      ASSERT_FALSE(err);
      ASSERT_FALSE(tx->Exec("first").second);
      committed = tx->Commit();
    });
    ASSERT_TRUE(test::WaitUntil([&] { return syncing.load(); }));
    // The limit is 1 and the sync cannot finish before the next line, so this succeeds only if the
    // committing caller has already returned its connection.
    EXPECT_FALSE(db->Exec("next, while the first syncs").second);
    finishSync.set_value();
    first.join();
    EXPECT_EQ(committed, syncOutcome);
    const std::string_view column[] = {"x"};
    const Any value[] = {Any(1)};
    // The promise is already fulfilled, so this sync returns its outcome at once.
    EXPECT_EQ(db->InsertRows({"t", column, value}), syncOutcome) << "a batch waits for its sync too";
    (void)db->Close();
  }
}

TEST(OpenTest, UnknownDriverIsNamed) {
  auto [db, err] = Open("mysql", "x");
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(err.Message(), "sql: unknown driver \"mysql\"");
  EXPECT_TRUE(IsCannotServe(err));
  EXPECT_TRUE(RegisterDriver("sqlite3", nullptr));  // built-in names are taken
}

}  // namespace
}  // namespace toolkit::db
