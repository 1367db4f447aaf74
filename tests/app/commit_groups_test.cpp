// The rules of the commit groups, each against a database driver the test scripts: what
// waits together is stored together, a request's own refusal costs the others nothing, a
// database that cannot serve fails the whole group, a lost commit is settled from the data,
// a request whose Idempotency-Key the ledger holds is settled from it, a group the database
// cannot serve goes to the spool (a real SQLite file), and a stop stores and answers
// everything handed over.
#include "app/commit_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ledger.h"
#include "app/service_metrics.h"
#include "app/spool.h"
#include "support/fake_driver.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkit/db/db_test_support.h"
#include "toolkit/db/registry.h"

namespace app {
namespace {

using toolkit::base::Any;
using toolkit::base::Error;
using toolkit::db::Rows;
using Outcome = std::pair<Rows, Error>;

constexpr std::string_view kRefusedValue = "refused";

// A request of one reading a value, each its own val1.
std::unique_ptr<IngestRequest> Request(const std::vector<std::string>& values) {
  std::string data;
  for (std::size_t i = 0; i < values.size(); ++i)
    data += (i == 0 ? "" : "\\n") + std::to_string(i + 1) + "\\nt:" + values[i] + "\\nh:1";
  auto request = std::make_unique<IngestRequest>();
  auto [body, err] = project::json::NewSVFromBuf("{\"data\":\"" + data + "\"}");
  EXPECT_FALSE(err) << err.Message();
  request->body = body;
  request->id = "1_270103000000";
  ParseReadings(*request, 0);
  Stamp(*request);
  return request;
}

// The request with an Idempotency-Key in the shared scope; its body digest is digest.
std::unique_ptr<IngestRequest> Keyed(std::unique_ptr<IngestRequest> request, const std::string& key,
                                     const std::string& digest = "digest") {
  request->key = IdempotencyKey{"", key, digest};
  return request;
}

bool IsInsert(const std::string& statement) { return statement.rfind("INSERT INTO device_rt", 0) == 0; }
bool IsLedgerInsert(const std::string& statement) {
  return statement.rfind("INSERT INTO ingest_idempotency_keys", 0) == 0;
}
bool IsLedgerLookUp(const std::string& statement) {
  return statement.rfind("SELECT fkey, fscope, fbodyhash, freply FROM ingest_idempotency_keys", 0) == 0;
}
// The ledger rows a look-up finds among the keys it asks for: key -> digest and reply.
Rows LedgerRows(std::span<const Any> args, const std::map<std::string, std::pair<std::string, std::string>>& held) {
  Rows rows;
  std::set<std::string> asked;
  for (const Any& arg : args) asked.insert(arg.DefaultText());
  for (const std::string& key : asked) {
    const auto found = held.find(key);
    if (found != held.end()) rows.push_back({Any(key), Any(""), Any(found->second.first), Any(found->second.second)});
  }
  return rows;
}

class CommitGroupsTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string driver = test::UniqueName("fake");
    ASSERT_FALSE(toolkit::db::RegisterDriver(
        driver, std::make_shared<test::FakeDriver>(toolkit::db::PoolOptions{2, std::chrono::seconds(10)}, state_)));
    datasource_ = test::UniqueName("main");
    toolkit::db::ConfigDatasource(datasource_, "", driver, "fake", "", "");
    state_->outcome = [this](const std::string& statement, std::span<const Any> args) {
      if (statement == "BEGIN") std::call_once(firstBegin_, [this] { gate_.wait(); });
      std::lock_guard lock(mu_);
      return script_ ? script_(statement, args) : Outcome();
    };
  }
  void TearDown() override {
    Open();
    if (groups_) groups_->Stop();
  }

  // The writers; the first transaction waits at its BEGIN until Open.
  CommitGroups& Start(std::size_t maxRowsPerCommit = 1000, Spool* spool = nullptr) {
    groups_ = std::make_unique<CommitGroups>(CommitGroups::Options{datasource_, 1, maxRowsPerCommit, spool});
    return *groups_;
  }
  // A spool in a folder of the test's, for Start.
  Spool& MakeSpool(std::int64_t maxBytes = std::int64_t{1} << 30) {
    spool_ = std::make_unique<Spool>(SpoolOptions{spoolDir_.Path() + "/spool.db", maxBytes});
    return *spool_;
  }
  void Open() {
    if (!opened_) gateSet_.set_value();
    opened_ = true;
  }
  // What statements give from now on, BEGIN included (but for the wait at the first).
  void Script(std::function<Outcome(const std::string&, std::span<const Any>)> script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }

  // Submits a request; its outcome lands in outcomes_[name].
  void Submit(const std::string& name, std::unique_ptr<IngestRequest> request) {
    groups_->Submit(std::move(request), [this, name](const StoreOutcome& outcome) {
      std::lock_guard lock(mu_);
      outcomes_.emplace(name, outcome);
    });
  }
  bool Answered(std::size_t count) {
    return test::WaitUntil([&] {
      std::lock_guard lock(mu_);
      return outcomes_.size() >= count;
    });
  }
  StoreOutcome OutcomeOf(const std::string& name) {
    std::lock_guard lock(mu_);
    return outcomes_.at(name);
  }
  // The INSERTs (of rows, or of ledger rows) sent in each transaction that committed, in
  // order, refused ones included.
  std::vector<int> CommittedInserts(bool (*isInsert)(const std::string&) = IsInsert) {
    std::vector<int> committed;
    int inserts = 0;
    for (const std::string& statement : state_->Log()) {
      if (statement == "BEGIN") inserts = 0;
      if (isInsert(statement)) ++inserts;
      if (statement == "COMMIT") committed.push_back(inserts);
    }
    return committed;
  }
  // The first request waits at BEGIN while the others queue behind it.
  void QueueBehindTheFirst(std::vector<std::pair<std::string, std::vector<std::string>>> requests) {
    std::vector<std::pair<std::string, std::unique_ptr<IngestRequest>>> made;
    for (auto& [name, values] : requests) made.emplace_back(name, Request(values));
    QueueBehindTheFirst(std::move(made));
  }
  void QueueBehindTheFirst(std::vector<std::pair<std::string, std::unique_ptr<IngestRequest>>> requests) {
    Submit(requests.front().first, std::move(requests.front().second));
    ASSERT_TRUE(test::WaitUntil([&] { return !state_->Log().empty(); }));
    for (std::size_t i = 1; i < requests.size(); ++i) Submit(requests[i].first, std::move(requests[i].second));
    Open();
    ASSERT_TRUE(Answered(requests.size()));
  }

  std::shared_ptr<test::FakeState> state_ = std::make_shared<test::FakeState>();
  std::string datasource_;
  std::promise<void> gateSet_;
  std::shared_future<void> gate_ = gateSet_.get_future().share();
  std::once_flag firstBegin_;
  bool opened_ = false;
  std::mutex mu_;
  std::function<Outcome(const std::string&, std::span<const Any>)> script_;
  std::map<std::string, StoreOutcome> outcomes_;
  test::TempDir spoolDir_;
  std::unique_ptr<Spool> spool_;  // outlives the groups
  std::unique_ptr<CommitGroups> groups_;
};

TEST_F(CommitGroupsTest, RequestsThatWaitedTogetherShareOneCommitWithinTheRowBound) {
  Start(5);
  QueueBehindTheFirst({{"first", {"a"}}, {"b", {"b1", "b2"}}, {"c", {"c1", "c2"}}, {"d", {"d1", "d2"}}});
  // The first alone, then as many whole requests as the bound of 5 rows lets in.
  EXPECT_EQ(CommittedInserts(), (std::vector<int>{1, 4, 2}));
  for (const char* name : {"first", "b", "c", "d"}) {
    EXPECT_EQ(OutcomeOf(name).end, StoreOutcome::End::Committed) << name;
    EXPECT_EQ(OutcomeOf(name).refused, 0) << name;
  }
}

TEST_F(CommitGroupsTest, ARequestLargerThanAGroupIsStoredAloneInOneTransaction) {
  Start(2);
  QueueBehindTheFirst({{"large", {"l1", "l2", "l3"}}});
  EXPECT_EQ(CommittedInserts(), (std::vector<int>{3}));
  EXPECT_EQ(OutcomeOf("large").end, StoreOutcome::End::Committed);
}

TEST_F(CommitGroupsTest, ARowRefusedForItsOwnValueCostsOnlyItsRequestThatRow) {
  Start();
  Script([](const std::string& statement, std::span<const Any> args) {
    const bool refused = IsInsert(statement) && args[kVal1].DefaultText() == kRefusedValue;
    return Outcome{Rows(), refused ? toolkit::db::DataError("value too long") : Error()};
  });
  QueueBehindTheFirst(
      {{"first", {"a"}}, {"good", {"g1", "g2"}}, {"bad", {"b1", std::string(kRefusedValue)}}, {"also good", {"o"}}});
  EXPECT_EQ(OutcomeOf("bad").end, StoreOutcome::End::Committed);
  EXPECT_EQ(OutcomeOf("bad").refused, 1);
  for (const char* name : {"first", "good", "also good"}) {
    EXPECT_EQ(OutcomeOf(name).end, StoreOutcome::End::Committed) << name;
    EXPECT_EQ(OutcomeOf(name).refused, 0) << name;
  }
  // The group undone, then each request alone: the bad one twice, the second time with a
  // savepoint a row, so that its good row is kept.
  const std::vector<std::string> log = state_->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "ROLLBACK TO SAVEPOINT device_rt_row"), 1);
  EXPECT_EQ(CommittedInserts(), (std::vector<int>{1, 2, 2, 1}));
}

// Every way the database can fail a group, and what each request of it hears.
TEST_F(CommitGroupsTest, AGroupTheDatabaseCannotServeOrWhoseCommitWasLostIsSettledWhole) {
  struct Case {
    const char* name;
    Error commitError;
    bool rowsFound;  // what the look for a lost commit's rows finds
    StoreOutcome::End end;
    bool keyed = false;  // the request has an Idempotency-Key: its ledger row is looked for
  };
  const Case cases[] = {
      {"cannot serve", toolkit::db::CannotServeError("fake: disk full"), false, StoreOutcome::End::CannotServe},
      {"lost, rows there", Error("fake: connection lost at COMMIT", toolkit::db::ErrCodeCommitUnknown), true,
       StoreOutcome::End::Committed},
      {"lost, rows not there", Error("fake: connection lost at COMMIT", toolkit::db::ErrCodeCommitUnknown), false,
       StoreOutcome::End::CannotServe},
      {"lost, may still commit", Error("fake: no answer to COMMIT", toolkit::db::ErrCodeCommitUnsettled), true,
       StoreOutcome::End::CannotServe},
      {"lost, ledger row there", Error("fake: connection lost at COMMIT", toolkit::db::ErrCodeCommitUnknown), true,
       StoreOutcome::End::Committed, true},
      {"lost, ledger row not there", Error("fake: connection lost at COMMIT", toolkit::db::ErrCodeCommitUnknown), false,
       StoreOutcome::End::CannotServe, true},
  };
  Start();
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      outcomes_.clear();
    }
    Script([&c](const std::string& statement, std::span<const Any>) {
      if (statement == "COMMIT") return Outcome{Rows(), c.commitError};
      const bool probe = statement.rfind(c.keyed ? "SELECT 1 FROM ingest_idempotency_keys WHERE fkey = ?"
                                                 : "SELECT 1 FROM device_rt WHERE fsid = ? AND ftime = ? AND fid = ?",
                                         0) == 0;
      if (probe && c.rowsFound) return Outcome{Rows{{Any(1)}}, Error()};
      return Outcome();
    });
    Submit("one", c.keyed ? Keyed(Request({"x1", "x2"}), c.name) : Request({"x1", "x2"}));
    ASSERT_TRUE(Answered(1));
    EXPECT_EQ(OutcomeOf("one").end, c.end);
    if (c.end == StoreOutcome::End::CannotServe) {
      const std::string said = OutcomeOf("one").err.Message();
      EXPECT_EQ(said.rfind(c.commitError.Message(), 0), 0U) << said;
    }
  }
}

// Keys the ledger holds are settled before the group is stored, and cost the others nothing.
TEST_F(CommitGroupsTest, ARequestWhoseKeyTheLedgerHoldsIsAnsweredFromItAndTheRestOfTheGroupIsStored) {
  Start();
  Script([](const std::string& statement, std::span<const Any> args) {
    if (!IsLedgerLookUp(statement)) return Outcome();
    return Outcome{LedgerRows(args, {{"same", {"digest", R"({"code":0,"failed":2})"}}, {"other", {"another", ""}}}),
                   Error()};
  });
  std::vector<std::pair<std::string, std::unique_ptr<IngestRequest>>> requests;
  requests.emplace_back("first", Request({"a"}));
  requests.emplace_back("same body", Keyed(Request({"s"}), "same"));
  requests.emplace_back("other body", Keyed(Request({"o"}), "other"));
  requests.emplace_back("new key", Keyed(Request({"n1", "n2"}), "new"));
  requests.emplace_back("no key", Request({"k"}));
  QueueBehindTheFirst(std::move(requests));
  EXPECT_EQ(OutcomeOf("same body").end, StoreOutcome::End::Replayed);
  EXPECT_EQ(OutcomeOf("same body").reply, R"({"code":0,"failed":2})");
  EXPECT_EQ(OutcomeOf("other body").end, StoreOutcome::End::KeyReused);
  for (const char* name : {"first", "new key", "no key"}) EXPECT_EQ(OutcomeOf(name).end, StoreOutcome::End::Committed);
  // The second group holds the rows of "new key" and "no key" and the ledger row of "new key".
  EXPECT_EQ(CommittedInserts(), (std::vector<int>{1, 3}));
  EXPECT_EQ(CommittedInserts(IsLedgerInsert), (std::vector<int>{0, 1}));
}

// Once the ledger has been read, keys go in with their rows unlooked-up: a resend's key is
// refused by the ledger's primary key, answered from the ledger, and the rest of its group
// stored again together.
TEST_F(CommitGroupsTest, AResendInAGroupIsRefusedByTheLedgerAndTheRestStoredTogether) {
  Start();
  Script([](const std::string& statement, std::span<const Any> args) {
    if (IsLedgerLookUp(statement)) return Outcome{LedgerRows(args, {{"held", {"digest", R"({"code":0})"}}}), Error()};
    if (IsLedgerInsert(statement) && args[kLedgerKey].DefaultText() == "held") {
      return Outcome{Rows(), toolkit::db::DataError("duplicate key value violates unique constraint")};
    }
    return Outcome();
  });
  std::vector<std::pair<std::string, std::unique_ptr<IngestRequest>>> requests;
  requests.emplace_back("first", Keyed(Request({"a"}), "first"));
  requests.emplace_back("resent", Keyed(Request({"r"}), "held"));
  requests.emplace_back("new key", Keyed(Request({"n"}), "new"));
  requests.emplace_back("no key", Request({"k"}));
  QueueBehindTheFirst(std::move(requests));
  EXPECT_EQ(OutcomeOf("resent").end, StoreOutcome::End::Replayed);
  for (const char* name : {"first", "new key", "no key"}) EXPECT_EQ(OutcomeOf(name).end, StoreOutcome::End::Committed);
  const std::vector<std::string> log = state_->Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), IsLedgerLookUp), 2) << "the first group's, and the refused one's";
  EXPECT_EQ(CommittedInserts(), (std::vector<int>{1, 2}));
  EXPECT_EQ(CommittedInserts(IsLedgerInsert), (std::vector<int>{1, 1}));
}

// Another instance commits a key of the group after the look-up: the unique index refuses the
// group's ledger row, and the group is stored again request by request.
TEST_F(CommitGroupsTest, AKeyStoredMeanwhileElsewhereIsSettledFromTheLedgerAndCostsTheGroupNothing) {
  Start();
  bool storedElsewhere = false;
  Script([&storedElsewhere](const std::string& statement, std::span<const Any> args) {
    if (IsLedgerLookUp(statement)) {
      return Outcome{storedElsewhere ? LedgerRows(args, {{"raced", {"digest", R"({"code":0})"}}}) : Rows(), Error()};
    }
    if (IsLedgerInsert(statement) && args[kLedgerKey].DefaultText() == "raced") {
      storedElsewhere = true;
      return Outcome{Rows(), toolkit::db::DataError("duplicate key value violates unique constraint")};
    }
    return Outcome();
  });
  std::vector<std::pair<std::string, std::unique_ptr<IngestRequest>>> requests;
  requests.emplace_back("first", Request({"a"}));
  requests.emplace_back("raced", Keyed(Request({"r"}), "raced"));
  requests.emplace_back("keyed", Keyed(Request({"k"}), "keyed"));
  requests.emplace_back("no key", Request({"n"}));
  QueueBehindTheFirst(std::move(requests));
  EXPECT_EQ(OutcomeOf("raced").end, StoreOutcome::End::Replayed);
  EXPECT_EQ(OutcomeOf("raced").reply, R"({"code":0})");
  for (const char* name : {"first", "keyed", "no key"}) EXPECT_EQ(OutcomeOf(name).end, StoreOutcome::End::Committed);
  EXPECT_EQ(CommittedInserts(IsLedgerInsert), (std::vector<int>{0, 1, 0})) << "keyed alone, then no key alone";
}

TEST_F(CommitGroupsTest, ALedgerThatCannotBeReadCostsOnlyTheRequestsWithKeys) {
  Start();
  Script([](const std::string& statement, std::span<const Any>) {
    if (IsLedgerLookUp(statement)) {
      return Outcome{Rows(), toolkit::db::CannotServeError("no such table: ingest_idempotency_keys")};
    }
    return Outcome();
  });
  std::vector<std::pair<std::string, std::unique_ptr<IngestRequest>>> requests;
  requests.emplace_back("first", Request({"a"}));
  requests.emplace_back("keyed", Keyed(Request({"k"}), "k"));
  requests.emplace_back("no key", Request({"n"}));
  QueueBehindTheFirst(std::move(requests));
  EXPECT_EQ(OutcomeOf("keyed").end, StoreOutcome::End::CannotServe);
  EXPECT_EQ(OutcomeOf("keyed").err.Message(),
            "the idempotency ledger ingest_idempotency_keys cannot be read: no such table: ingest_idempotency_keys");
  EXPECT_EQ(OutcomeOf("no key").end, StoreOutcome::End::Committed);
}

// With a spool, a group the database cannot serve is kept there and answered Spooled, marked
// when a commit that may still land could hold its rows; a lost commit found stored is not.
TEST_F(CommitGroupsTest, AGroupTheDatabaseCannotServeIsKeptInTheSpool) {
  const struct {
    const char* name;
    Error commitError;
    bool rowsFound;
    StoreOutcome::End end;
    bool mayBeStored;
  } cases[] = {
      {"cannot serve", toolkit::db::CannotServeError("fake: connection refused"), false, StoreOutcome::End::Spooled,
       false},
      {"may still commit", Error("fake: no answer to COMMIT", toolkit::db::ErrCodeCommitUnsettled), false,
       StoreOutcome::End::Spooled, true},
      {"lost, rows there", Error("fake: connection lost at COMMIT", toolkit::db::ErrCodeCommitUnknown), true,
       StoreOutcome::End::Committed, false},
  };
  Spool& spool = MakeSpool();
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writers of their own: once the database could not serve, the next groups skip it.
    Start(1000, &spool);
    {
      std::lock_guard lock(mu_);
      outcomes_.clear();
    }
    Script([&c](const std::string& statement, std::span<const Any>) {
      if (statement == "COMMIT") return Outcome{Rows(), c.commitError};
      if (c.rowsFound && statement.rfind("SELECT 1 FROM device_rt", 0) == 0) return Outcome{Rows{{Any(1)}}, Error()};
      return Outcome();
    });
    auto request = Request({"x1", "x2"});
    const std::string id = request->id;
    std::vector<std::string> fids;
    for (const Reading& reading : request->readings) fids.emplace_back(reading.fid.data(), reading.fid.size());
    Submit("one", std::move(request));
    ASSERT_TRUE(Answered(1));
    EXPECT_EQ(OutcomeOf("one").end, c.end);
    auto [kept, err] = spool.Oldest(1000);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(kept.size(), c.end == StoreOutcome::End::Spooled ? 1U : 0U);
    if (kept.empty()) continue;
    EXPECT_EQ(kept[0]->id, id);
    EXPECT_EQ(kept[0]->mayBeStored, c.mayBeStored);
    ASSERT_EQ(kept[0]->readings.size(), fids.size());
    for (std::size_t i = 0; i < fids.size(); ++i) {
      EXPECT_EQ(std::string(kept[0]->readings[i].fid.data(), kept[0]->readings[i].fid.size()), fids[i])
          << "the fid stamped before the database was tried";
      EXPECT_EQ(kept[0]->readings[i].val1, "x" + std::to_string(i + 1));
    }
    ASSERT_FALSE(spool.Remove(std::vector<SpoolPlace>{PlaceOf(*kept[0])}));
  }
}

// A request forwarded from the spool stays there when the database cannot serve it: it is
// answered CannotServe and not kept a second time, while a new request of its group is kept.
TEST_F(CommitGroupsTest, AForwardedRequestTheDatabaseCannotServeIsNotSpooledAgain) {
  Spool& spool = MakeSpool();
  Start(1000, &spool);
  Script([](const std::string& statement, std::span<const Any>) {
    return statement == "COMMIT" ? Outcome{Rows(), toolkit::db::CannotServeError("fake: connection refused")}
                                 : Outcome();
  });
  auto forwarded = Request({"f"});
  forwarded->spoolSeq = 7;
  forwarded->key = IdempotencyKey{std::string(kSpoolScope), forwarded->id, "digest"};
  // Batch ids of their own: the spool keeps an unkeyed request under its batch id.
  auto first = Request({"a"});
  first->id = "1_270103000001";
  auto fresh = Request({"n"});
  fresh->id = "1_270103000002";
  std::vector<std::pair<std::string, std::unique_ptr<IngestRequest>>> requests;
  requests.emplace_back("first", std::move(first));
  requests.emplace_back("forwarded", std::move(forwarded));
  requests.emplace_back("new", std::move(fresh));
  QueueBehindTheFirst(std::move(requests));
  EXPECT_EQ(OutcomeOf("first").end, StoreOutcome::End::Spooled);
  EXPECT_EQ(OutcomeOf("new").end, StoreOutcome::End::Spooled);
  EXPECT_EQ(OutcomeOf("forwarded").end, StoreOutcome::End::CannotServe);
  EXPECT_TRUE(OutcomeOf("forwarded").err.Is(toolkit::db::ErrCodeCannotServe)) << OutcomeOf("forwarded").err.Message();
  EXPECT_EQ(spool.Contents().requests, 2);
  EXPECT_EQ(spool.Contents().rows, 2);
}

// While a request waits in the spool under its key, a resend the database could take is
// answered from the spool as the ledger will answer it once forwarded, and nothing of it is
// stored: stored, its ledger row would refuse the spooled request, acknowledged before. The
// spooled request itself, forwarded, is stored.
TEST_F(CommitGroupsTest, AResendOfAKeyWaitingInTheSpoolIsAnsweredFromItAndStoresNothing) {
  Spool& spool = MakeSpool();
  auto waiting = Keyed(Request({"w"}), "waiting");
  waiting->unparsed = 1;
  const std::vector<const IngestRequest*> toKeep{waiting.get()};
  ASSERT_EQ(spool.Keep(toKeep, toolkit::db::CannotServeError("fake: down"), false)[0].end, StoreOutcome::End::Spooled);
  auto [forwarded, oldestErr] = spool.Oldest(1000);
  ASSERT_FALSE(oldestErr) << oldestErr.Message();
  ASSERT_EQ(forwarded.size(), 1U);
  Start(1000, &spool);
  Open();
  Submit("same body", Keyed(Request({"s"}), "waiting"));
  Submit("other body", Keyed(Request({"o"}), "waiting", "another"));
  Submit("other key", Keyed(Request({"n"}), "new"));
  ASSERT_TRUE(Answered(3));
  EXPECT_EQ(OutcomeOf("same body").end, StoreOutcome::End::Replayed);
  EXPECT_EQ(OutcomeOf("same body").reply, R"({"code":0,"failed":1})");
  EXPECT_EQ(OutcomeOf("other body").end, StoreOutcome::End::KeyReused);
  EXPECT_EQ(OutcomeOf("other key").end, StoreOutcome::End::Committed);
  Submit("forwarded", std::move(forwarded.front()));
  ASSERT_TRUE(Answered(4));
  EXPECT_EQ(OutcomeOf("forwarded").end, StoreOutcome::End::Committed);
  // The rows and ledger rows of "other key" and of the forwarded request, and no others.
  const std::vector<int> rows = CommittedInserts();
  const std::vector<int> ledgerRows = CommittedInserts(IsLedgerInsert);
  EXPECT_EQ(std::accumulate(rows.begin(), rows.end(), 0), 2);
  EXPECT_EQ(std::accumulate(ledgerRows.begin(), ledgerRows.end(), 0), 2);
}

// A request the spool cannot take is answered CannotServe with both reasons, and counted.
TEST_F(CommitGroupsTest, ARequestTheSpoolCannotTakeCannotBeServed) {
  Spool& spool = MakeSpool(1);
  Start(1000, &spool);
  Open();
  Script([](const std::string& statement, std::span<const Any>) {
    return statement == "COMMIT" ? Outcome{Rows(), toolkit::db::CannotServeError("fake: connection refused")}
                                 : Outcome();
  });
  const std::uint64_t refusedBefore = ServiceMetrics().spoolRefused.Value();
  Submit("one", Request({"x"}));
  ASSERT_TRUE(Answered(1));
  const StoreOutcome outcome = OutcomeOf("one");
  EXPECT_EQ(outcome.end, StoreOutcome::End::CannotServe);
  EXPECT_TRUE(outcome.err.Is(toolkit::db::ErrCodeCannotServe));
  EXPECT_EQ(outcome.err.Message().rfind("fake: connection refused; the spool ", 0), 0U) << outcome.err.Message();
  EXPECT_NE(outcome.err.Message().find("is full"), std::string::npos) << outcome.err.Message();
  EXPECT_EQ(spool.Contents().requests, 0);
  EXPECT_EQ(ServiceMetrics().spoolRefused.Value(), refusedBefore + 1);
}

// A commit that is durable only once synced: while requests wait, its group is answered after
// its sync and the next group is stored meanwhile; a sync that fails answers its group 503.
class CommitSyncTest : public CommitGroupsTest, public testing::WithParamInterface<bool> {};

TEST_P(CommitSyncTest, AGroupIsAnsweredAfterItsSyncWhileTheNextGroupIsStored) {
  const Error syncOutcome =
      GetParam() ? Error("fake: sync of the log failed", toolkit::db::ErrCodeCommitUnsettled) : Error();
  std::promise<void> finishSync;
  std::shared_future<void> syncFinished = finishSync.get_future().share();
  state_->commitSync = [syncFinished, syncOutcome] {
    syncFinished.wait();
    return syncOutcome;
  };
  Start();
  Submit("first", Request({"a"}));
  ASSERT_TRUE(test::WaitUntil([&] { return !state_->Log().empty(); }));
  Submit("second", Request({"b"}));
  Open();
  ASSERT_TRUE(test::WaitUntil([&] { return CommittedInserts().size() == 2; })) << "the second waited for a sync";
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(outcomes_.empty()) << "answered before its sync";
  }
  finishSync.set_value();
  ASSERT_TRUE(Answered(2));
  for (const char* name : {"first", "second"}) {
    EXPECT_EQ(OutcomeOf(name).end, syncOutcome ? StoreOutcome::End::CannotServe : StoreOutcome::End::Committed);
    EXPECT_EQ(OutcomeOf(name).err, syncOutcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Syncs, CommitSyncTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Failing" : "Durable"; });

TEST_F(CommitGroupsTest, AStopStoresAndAnswersWhatWasHandedOverAndRefusesWhatComesAfter) {
  Start();
  Submit("first", Request({"a"}));
  ASSERT_TRUE(test::WaitUntil([&] { return !state_->Log().empty(); }));
  Submit("queued", Request({"q"}));
  std::thread stopping([this] { groups_->Stop(); });
  Open();
  stopping.join();
  ASSERT_TRUE(Answered(2));
  EXPECT_EQ(OutcomeOf("first").end, StoreOutcome::End::Committed);
  EXPECT_EQ(OutcomeOf("queued").end, StoreOutcome::End::Committed);
  Submit("late", Request({"l"}));
  ASSERT_TRUE(Answered(3));
  EXPECT_EQ(OutcomeOf("late").end, StoreOutcome::End::CannotServe);
  EXPECT_EQ(OutcomeOf("late").err.Message(), "the service is stopping");
}

}  // namespace
}  // namespace app
