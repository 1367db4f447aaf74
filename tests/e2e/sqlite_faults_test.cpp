// The service on its embedded SQLite database when the database file is deleted, replaced or
// cannot be written while collectors post, and when a value is longer than its column: what
// is acknowledged is in the file at the path once, no request answered 503 left a row, and
// the service serves again without a restart once the operator has put things right.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ingest_service.h"
#include "e2e/test_database.h"
#include "support/wait.h"

namespace {

using e2e::DataBody;
using e2e::IngestService;
using e2e::TestDatabase;

const std::string kStored = R"({"code":0})";
const std::string kCannotServe = R"({"code":503})";

const e2e::Backend& NativeSqlite() {
  static const e2e::Backend backend = e2e::AllBackends()[0];
  return backend;
}

// The database file "ingest.db" in folder with the shipped schema, as the operator makes it;
// its handle is closed, so no log file stays beside it.
void MakeDatabase(const std::string& folder) {
  std::string reason;
  std::unique_ptr<TestDatabase> db = TestDatabase::Make(NativeSqlite(), folder, reason);
  ASSERT_TRUE(db) << reason;
  ASSERT_FALSE(db->ApplySchema());
}

// The rows of the database file in folder, read by a handle of its own.
std::vector<e2e::DeviceRow> StoredRows(const std::string& folder) {
  std::string reason;
  return TestDatabase::Make(NativeSqlite(), folder, reason)->DeviceRows("fval1");
}

// Collectors posting one reading per request, each with a marker of its own as its first
// value, until stopped (at most kMaxRequests each). Every reply is kept with the phase of the
// test when its request was sent.
class Collectors {
 public:
  static constexpr int kMaxRequests = 5000;

  struct Sent {
    std::string marker;
    int phase;
    std::string reply;  // the body; "" when there was none
  };

  Collectors(const IngestService& service, int count) {
    for (int c = 0; c < count; ++c) {
      threads_.emplace_back([this, &service, c] {
        for (int i = 0; i < kMaxRequests && !stop_; ++i) {
          Sent sent{"c" + std::to_string(c) + "-" + std::to_string(i), phase_.load(), ""};
          auto reply = service.Post(DataBody("0001:m\nt:" + sent.marker + "\nh:1"));
          if (reply) sent.reply = reply->body;
          std::lock_guard guard(lock_);
          sent_.push_back(std::move(sent));
        }
      });
    }
  }
  ~Collectors() { Stop(); }
  Collectors(const Collectors&) = delete;
  Collectors& operator=(const Collectors&) = delete;

  void SetPhase(int phase) { phase_ = phase; }
  // The requests sent in phase `from` or later that got reply.
  int Count(int from, const std::string& reply) {
    std::lock_guard guard(lock_);
    int n = 0;
    for (const Sent& sent : sent_) n += sent.phase >= from && sent.reply == reply ? 1 : 0;
    return n;
  }
  // Waits until at least n requests sent in phase `from` or later got reply.
  bool WaitFor(int from, const std::string& reply, int n) {
    return test::WaitUntil([&] { return Count(from, reply) >= n; }, std::chrono::seconds(30));
  }
  // Stops the collectors and gives every reply.
  std::vector<Sent> Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return sent_;
  }

 private:
  std::atomic<int> phase_{0};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Sent> sent_;
  std::vector<std::thread> threads_;
};

// Every row stored was acknowledged and is stored once; every request acknowledged from
// phase `from` on is stored; nothing went unanswered.
void ExpectExactlyTheAcknowledgedStored(const std::vector<Collectors::Sent>& sent,
                                        const std::vector<e2e::DeviceRow>& rows, int from) {
  std::map<std::string, const Collectors::Sent*> byMarker;
  for (const Collectors::Sent& s : sent) {
    byMarker[s.marker] = &s;
    EXPECT_TRUE(s.reply == kStored || s.reply == kCannotServe) << s.marker << ": " << s.reply;
  }
  std::map<std::string, int> stored;
  for (const e2e::DeviceRow& row : rows) {
    const int times = ++stored[row.fval1];
    EXPECT_EQ(times, 1) << row.fval1 << " stored twice";
    auto it = byMarker.find(row.fval1);
    ASSERT_NE(it, byMarker.end()) << row.fval1;
    EXPECT_EQ(it->second->reply, kStored) << row.fval1 << " stored, but the request was answered otherwise";
  }
  for (const Collectors::Sent& s : sent) {
    const bool mustBeStored = s.phase >= from && s.reply == kStored;
    EXPECT_TRUE(!mustBeStored || stored.count(s.marker) == 1) << s.marker << " acknowledged, not stored";
  }
}

// The path SQLite names the database file by.
std::string DatabaseFile(const IngestService& service) {
  return (std::filesystem::canonical(service.Folder()) / "ingest.db").string();
}

// The file deleted, or replaced by another, under the running service while collectors post.
// Phase 1 begins once the fault is done, phase 2 once the operator has put things right.
// The first request that meets the fault is answered 503 and the warning names the file;
// then requests are stored in the file now at the path, with no restart.
TEST(SqliteFaultsTest, AFileDeletedOrReplacedIsLeftAndThePathServedAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows refuses to delete or replace a database file while the service holds it open";
#endif
  struct Case {
    const char* name;
    void (*fault)(const std::string& folder);
    void (*fix)(const std::string& folder);  // null: nothing to do
  };
  const std::vector<Case> cases = {
      {"deleted, then made again with the schema",
       [](const std::string& folder) { ASSERT_TRUE(std::filesystem::remove(folder + "/ingest.db")); },
       [](const std::string& folder) { MakeDatabase(folder); }},
      {"replaced by a file with the schema",
       [](const std::string& folder) {
         std::filesystem::create_directory(folder + "/next");
         MakeDatabase(folder + "/next");
         std::filesystem::rename(folder + "/next/ingest.db", folder + "/ingest.db");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestService service;
    MakeDatabase(service.Folder());
    service.WriteDatasourceFile(e2e::DatasourceFile("main", "sqlite3", service.Folder() + "/ingest.db"));
    ASSERT_TRUE(service.Start()) << service.Logs();
    const std::string warning =
        "err:sqlite: database file " + DatabaseFile(service) + " was deleted or replaced; reopening";

    Collectors collectors(service, 3);
    ASSERT_TRUE(collectors.WaitFor(0, kStored, 20));
    EXPECT_EQ(collectors.Count(0, kCannotServe), 0);
    c.fault(service.Folder());
    collectors.SetPhase(1);
    // The request that meets the fault may have been sent just before it.
    ASSERT_TRUE(collectors.WaitFor(0, kCannotServe, 1));
    EXPECT_TRUE(service.LogsContain(warning)) << service.Logs();
    int phase = 1;
    if (c.fix != nullptr) {
      c.fix(service.Folder());
      collectors.SetPhase(phase = 2);
    }
    ASSERT_TRUE(collectors.WaitFor(phase, kStored, 20)) << service.Logs();
    const std::vector<Collectors::Sent> sent = collectors.Stop();
    ExpectExactlyTheAcknowledgedStored(sent, StoredRows(service.Folder()), 1);
  }
}

// Runs the service as an unprivileged user when the test runs as root, whom file modes do
// not stop; its folder and database file become that user's. Empty: run it as it is (on
// Windows the read-only attribute stops everyone).
std::vector<std::string> UnprivilegedLauncher([[maybe_unused]] const std::string& folder) {
#ifdef _WIN32
  return {};
#else
  const std::string setpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || !std::filesystem::exists(setpriv)) return {};
  constexpr uid_t kNobody = 65534;
  for (const std::string& path : {folder, folder + "/ingest.db"}) {
    if (::chown(path.c_str(), kNobody, kNobody) != 0) return {};
  }
  return {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
#endif
}

// Why a service run by launcher could still write the read-only file; "" when it could not.
std::string WhyTheServiceCouldWrite([[maybe_unused]] const std::vector<std::string>& launcher,
                                    [[maybe_unused]] const std::string& file) {
#ifdef _WIN32
  // Wine run as root lets root write a file whatever its read-only attribute says.
  std::FILE* open = std::fopen(file.c_str(), "r+b");
  if (open == nullptr) return "";
  std::fclose(open);
  return "the read-only attribute does not stop this user (Wine run as root)";
#else
  return ::geteuid() == 0 && launcher.empty() ? "cannot hand the folder to an unprivileged user" : "";
#endif
}

// Takes the write permission of a file away, or gives it back (to its owner).
void SetWritable(const std::string& file, bool writable) {
  using std::filesystem::perms;
  std::filesystem::permissions(
      file, writable ? perms::owner_write : perms::owner_write | perms::group_write | perms::others_write,
      writable ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
}

// The service started while its database file could not be written (mode 444): SQLite opens
// it read-only. Requests are answered 503 and the warning names the file; once the file is
// writable again (phase 1) requests are stored, with no restart.
TEST(SqliteFaultsTest, AFileThatCouldNotBeWrittenIsWrittenOnceItCanBe) {
  IngestService service;
  MakeDatabase(service.Folder());
  const std::string file = service.Folder() + "/ingest.db";
  service.WriteDatasourceFile(e2e::DatasourceFile("main", "sqlite3", file));
  const std::vector<std::string> launcher = UnprivilegedLauncher(service.Folder());
  SetWritable(file, false);
  if (const std::string why = WhyTheServiceCouldWrite(launcher, file); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(service.Start(launcher)) << service.Logs();

  Collectors collectors(service, 3);
  ASSERT_TRUE(collectors.WaitFor(0, kCannotServe, 5));
  EXPECT_TRUE(service.LogsContain("err:sqlite: database file " + DatabaseFile(service) +
                                  ": attempt to write a readonly database"))
      << service.Logs();
  SetWritable(file, true);
  collectors.SetPhase(1);
  ASSERT_TRUE(collectors.WaitFor(1, kStored, 20)) << service.Logs();
  const std::vector<Collectors::Sent> sent = collectors.Stop();
  ExpectExactlyTheAcknowledgedStored(sent, StoredRows(service.Folder()), 0);
}

// The shipped schema holds each value to its column's length in characters, as PostgreSQL
// does: a value one character too long is refused as its group's own, the others are stored.
class SqliteLengthTest : public ::testing::TestWithParam<e2e::Backend> {};

TEST_P(SqliteLengthTest, AValueLongerThanItsColumnIsRefusedAsItsGroupsOwn) {
  IngestService service;
  std::string reason;
  std::unique_ptr<TestDatabase> db = TestDatabase::Make(GetParam(), service.Folder(), reason);
  if (!db) GTEST_SKIP() << reason;
  ASSERT_FALSE(db->ApplySchema());
  service.WriteDatasourceFile(db->DatasourceFile());
  ASSERT_TRUE(service.Start()) << service.Logs();

  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Group {
    std::string val1, val2;
    bool stored;
  };
  const std::vector<Group> groups = {
      {repeat("a", 64), "fits", true},           {repeat("b", 65), "one too many", false},
      {"fits", repeat("c", 65), false},          {repeat("温", 64), "64 characters in 192 bytes", true},
      {repeat("度", 65), "one too many", false},
  };
  std::string data;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    data += (i == 0 ? "" : "\n") + std::to_string(i + 1) + ":g\nt:" + groups[i].val1 + "\nh:" + groups[i].val2;
  }
  auto reply = service.Post(DataBody(data));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":0,"failed":3})");
  std::vector<std::pair<std::string, std::string>> stored, expected;
  for (const e2e::DeviceRow& row : db->DeviceRows("fsid")) stored.emplace_back(row.fval1, row.fval2);
  for (const Group& g : groups) {
    if (g.stored) expected.emplace_back(g.val1, g.val2);
  }
  EXPECT_EQ(stored, expected);
  EXPECT_TRUE(service.LogsContain("value too long for fval1 varchar(64)")) << service.Logs();
  EXPECT_TRUE(service.LogsContain("value too long for fval2 varchar(64)")) << service.Logs();
}

INSTANTIATE_TEST_SUITE_P(SqliteBackends, SqliteLengthTest,
                         ::testing::Values(e2e::AllBackends()[0], e2e::AllBackends()[1]),
                         [](const auto& info) { return info.param.name; });

}  // namespace
