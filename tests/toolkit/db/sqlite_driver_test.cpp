// What the native SQLite driver adds to the common driver tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <optional>

#include "support/capture_logger.h"
#include "support/file_size.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkit/db/drivers/wal_checkpointer.h"
#include "toolkit/db/sql.h"
#include "toolkit/db/wait_limits.h"
#include "toolkit/log/logger.h"

namespace toolkit::db {
namespace {

std::string FirstValue(DB& db, const std::string& query) {
  auto [rows, err] = db.Query(query);
  EXPECT_FALSE(err) << err.Message();
  return rows.empty() || rows[0].empty() ? "" : rows[0][0].DefaultText();
}

// The busy time-out, the longest wait for another process's lock, is the database time-out.
TEST(SqliteDriverTest, CreatesTheFileWithWalAndNormalSyncAndWaitsForLocksAsLongAsForTheDatabase) {
  test::TempDir dir;
  const std::chrono::milliseconds configured = DatabaseTimeout();
  SetDatabaseTimeout(std::chrono::milliseconds(1234));
  for (const std::string& connstring : {dir.Path() + "/plain.db", "file:" + dir.Path() + "/uri.db?cache=private"}) {
    auto [db, err] = Open("sqlite3", connstring);
    ASSERT_FALSE(err);
    EXPECT_EQ(FirstValue(*db, "PRAGMA journal_mode"), "wal") << connstring;
    EXPECT_EQ(FirstValue(*db, "PRAGMA synchronous"), "1") << connstring;
    EXPECT_EQ(FirstValue(*db, "PRAGMA busy_timeout"), "1234") << connstring;
  }
  SetDatabaseTimeout(configured);
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/plain.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/uri.db"));
}

TEST(SqliteDriverTest, RunsEveryStatementOfAScriptButOnlyOneWithArguments) {
  test::TempDir dir;
  auto [db, err] = Open("sqlite3", dir.Path() + "/script.db");
  ASSERT_FALSE(err);
  ASSERT_FALSE(db->Exec("CREATE TABLE a(x); CREATE TABLE b(x); INSERT INTO b VALUES(1);").second);
  EXPECT_EQ(FirstValue(*db, "SELECT count(*) FROM b"), "1");
  auto [result, twoErr] = db->Exec("INSERT INTO a VALUES(?); INSERT INTO b VALUES(2)", {1});
  EXPECT_TRUE(IsCannotServe(twoErr));
  EXPECT_EQ(FirstValue(*db, "SELECT count(*) FROM a"), "0");
}

// A thread of the connection's copies most of the log, and the log's pages still reach the
// database file. A writer that never pauses must not keep the log from starting over
// either: its file stays within the checkpointer's bound.
TEST(SqliteDriverTest, AFullLogIsCheckpointedIntoTheDatabaseFileAndStartsOver) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/log.db";
  auto [db, err] = Open("sqlite3", path);
  ASSERT_FALSE(err);
  ASSERT_FALSE(db->Exec("CREATE TABLE t(b BLOB)").second);
  constexpr int kCommits = 6000;  // a page of 4 KiB each and the pages above it: several logs' worth
  std::uintmax_t largestLog = 0;
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_FALSE(db->Exec("INSERT INTO t VALUES(zeroblob(4000))").second);
    largestLog = std::max(largestLog, test::FileSize(path + "-wal"));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return test::FileSize(path) >= 4000u * 4096u; }));
  constexpr std::uintmax_t kFrameBytes = 24 + 4096;
  // The bound holds from the end of the pass that is running when the log reaches it.
  EXPECT_LE(largestLog, 2 * drivers::WalCheckpointer::kLogLimitPages * kFrameBytes) << "the log kept growing";
  EXPECT_EQ(FirstValue(*db, "SELECT count(*) FROM t WHERE length(b) = 4000"), std::to_string(kCommits));
}

// The working folder of the process until the object dies.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() { std::filesystem::current_path(previous_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// The checkpointer's own connection cannot open the database file: the writer opened it by a
// relative path, and the working folder changed since (the writer itself keeps to the file
// it opened and is not taken for moved). The writer's commits then checkpoint by themselves
// and the log still starts over.
TEST(SqliteDriverTest, WithoutTheCheckpointersConnectionCommitsCheckpointThemselves) {
  auto logger = std::make_shared<test::CaptureLogger>();
  toolkit::log::SetLogger(logger);
  test::TempDir dir, elsewhere;
  std::optional<WorkingFolder> folder(dir.Path());
  auto [db, err] = Open("sqlite3", "gone.db");
  ASSERT_FALSE(err);
  ASSERT_FALSE(db->Exec("CREATE TABLE t(b BLOB)").second);
  folder.emplace(elsewhere.Path());
  constexpr int kCommits = 1500;  // past the 1000 pages at which SQLite's own hook checkpoints
  for (int i = 0; i < kCommits; ++i) ASSERT_FALSE(db->Exec("INSERT INTO t VALUES(zeroblob(4000))").second);
  const std::string warning = "sqlite: checkpoints stay with the committing connection: ";
  std::vector<std::string> warnings;
  for (const auto& line : logger->Lines()) {
    if (line.message.starts_with(warning)) warnings.push_back(line.message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("unable to open database file"), std::string::npos) << warnings[0];
  // "PRAGMA wal_checkpoint" answers busy, pages in the log, pages copied.
  auto [rows, checkpointErr] = db->Query("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_FALSE(checkpointErr);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_LT(std::stoi(rows[0][1].DefaultText()), drivers::WalCheckpointer::kCheckpointPages + 8)
      << "the log did not start over";
  EXPECT_EQ(FirstValue(*db, "SELECT count(*) FROM t"), std::to_string(kCommits));
}

// Makes a file read-only until Undo or the end of the object: its mode (on Windows its
// read-only attribute), and for root, whom modes do not stop, the immutable attribute as
// well. Made() is false when the file can still be written here (kCannotMakeReadOnly).
#ifdef _WIN32
constexpr const char* kCannotMakeReadOnly = "the read-only attribute does not stop this user (Wine run as root)";
#else
constexpr const char* kCannotMakeReadOnly = "cannot set the immutable attribute here (root is not stopped by modes)";
#endif

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::string path) : path_(std::move(path)) {
    std::filesystem::permissions(path_, kWritable, std::filesystem::perm_options::remove);
#ifdef _WIN32
    // Wine run as root lets root write a file whatever its read-only attribute says.
    std::FILE* file = std::fopen(path_.c_str(), "r+b");
    made_ = file == nullptr;
    if (file != nullptr) std::fclose(file);
#else
    made_ = ::geteuid() != 0 || SetImmutable(true);
#endif
  }
  ~ReadOnlyFile() { Undo(); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool Made() const { return made_; }
  void Undo() {
#ifndef _WIN32
    if (::geteuid() == 0) SetImmutable(false);
#endif
    std::filesystem::permissions(path_, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  }

 private:
  static constexpr std::filesystem::perms kWritable =
      std::filesystem::perms::owner_write | std::filesystem::perms::group_write | std::filesystem::perms::others_write;

#ifndef _WIN32
  bool SetImmutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  }
#endif

  std::string path_;
  bool made_ = false;
};

// The table the service writes to, in a file of its own at path, holding one row of value.
std::shared_ptr<DB> TableWithRow(const std::string& path, int value) {
  auto [db, err] = Open("sqlite3", path);
  EXPECT_FALSE(err);
  EXPECT_FALSE(db->Exec("CREATE TABLE device_rt(x)").second);
  EXPECT_FALSE(db->Exec("INSERT INTO device_rt VALUES(?)", {value}).second);
  return db;
}

// The rows of device_rt as text ("1,2"), or the error's message.
std::string Rows(DB& db) {
  auto [rows, err] = db.Query("SELECT group_concat(x) FROM device_rt");
  if (err) return err.Message();
  return rows.at(0).at(0).DefaultText();
}

// The ways a database file leaves its path under an open connection.
enum class Fault { Deleted, Replaced };

// Why the tests of those ways skip on Windows.
constexpr const char* kHeldFilesStay =
    "Windows refuses to delete or replace a database file while a connection holds it open";

// Deletes the file at path, or puts another database in its place whose device_rt holds 7
// (made and closed beforehand, as a copy of a backup would be: a file without a log).
void Inflict(Fault fault, const std::string& path) {
  if (fault == Fault::Deleted) {
    ASSERT_TRUE(std::filesystem::remove(path));
    return;
  }
  const std::string other = path + ".new";
  (void)TableWithRow(other, 7)->Close();
  std::filesystem::rename(other, path);
}

// A connection whose file was deleted or replaced would go on writing into a file nobody
// reads again. The first call that looks fails, naming the file: at Begin, at a statement
// outside a transaction, or at the Commit of a transaction that began before, which is then
// not acknowledged. The next statement opens whatever is at the path: a new empty file or
// the replacement, untouched by the old file's log.
TEST(SqliteDriverTest, AFileDeletedOrReplacedIsNoticedAndThePathOpenedAgain) {
#ifdef _WIN32
  GTEST_SKIP() << kHeldFilesStay;
#endif
  enum class Notice { Begin, Statement, Commit };
  struct Case {
    const char* name;
    Fault fault;
    Notice notice;
    std::string after;  // the rows of device_rt the next statement reads
  };
  const std::vector<Case> cases = {
      {"deleted, at Begin", Fault::Deleted, Notice::Begin, "no such table: device_rt"},
      {"deleted, at a statement", Fault::Deleted, Notice::Statement, "no such table: device_rt"},
      {"deleted, at Commit", Fault::Deleted, Notice::Commit, "no such table: device_rt"},
      {"replaced, at Begin", Fault::Replaced, Notice::Begin, "7"},
      {"replaced, at a statement", Fault::Replaced, Notice::Statement, "7"},
      {"replaced, at Commit", Fault::Replaced, Notice::Commit, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.Path() + "/moved.db";
    std::shared_ptr<DB> db = TableWithRow(path, 1);
    std::unique_ptr<Tx> open;
    if (c.notice == Notice::Commit) {
      Error err;
      std::tie(open, err) = db->Begin();
      ASSERT_FALSE(err) << err.Message();
      ASSERT_FALSE(open->Exec("INSERT INTO device_rt VALUES(2)").second);
    }
    Inflict(c.fault, path);

    Error err;
    switch (c.notice) {
      case Notice::Begin:
        err = db->Begin().second;
        break;
      case Notice::Statement:
        err = db->Exec("INSERT INTO device_rt VALUES(3)").second;
        break;
      case Notice::Commit:
        err = open->Commit();
        break;
    }
    EXPECT_TRUE(IsCannotServe(err)) << err.Message();
    EXPECT_EQ(err.Message(), "sqlite: database file " + path + " was deleted or replaced; reopening");
    EXPECT_EQ(Rows(*db), c.after);
    EXPECT_TRUE(std::filesystem::exists(path));
    if (c.fault == Fault::Deleted) {  // the operator applies the schema; no restart needed
      ASSERT_FALSE(db->Exec("CREATE TABLE device_rt(x)").second);
      auto [tx, beginErr] = db->Begin();
      ASSERT_FALSE(beginErr) << beginErr.Message();
      ASSERT_FALSE(tx->Exec("INSERT INTO device_rt VALUES(4)").second);
      ASSERT_FALSE(tx->Commit());
      EXPECT_EQ(Rows(*db), "4");
    }
  }
}

// SQLite opens a file it may not write read-only and keeps the connection so. The write it
// refuses names the file and drops the connection; once the file can be written again the
// next statement writes, on the same handle.
TEST(SqliteDriverTest, AWriteRefusedAsReadOnlyReopensOnceTheFileCanBeWritten) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/readonly.db";
  (void)TableWithRow(path, 1)->Close();
  ReadOnlyFile readOnly(path);
  if (!readOnly.Made()) GTEST_SKIP() << kCannotMakeReadOnly;
  auto [db, err] = Open("sqlite3", path);
  ASSERT_FALSE(err);
  EXPECT_EQ(Rows(*db), "1");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [result, writeErr] = db->Exec("INSERT INTO device_rt VALUES(2)");
    EXPECT_TRUE(IsCannotServe(writeErr)) << writeErr.Message();
    EXPECT_EQ(writeErr.Message(), "sqlite: database file " + path + ": attempt to write a readonly database");
  }
  readOnly.Undo();
  ASSERT_FALSE(db->Exec("INSERT INTO device_rt VALUES(2)").second);
  EXPECT_EQ(Rows(*db), "1,2");
#ifndef _WIN32
  // SQLite made the log files while the file was read-only, with its permissions; a user
  // other than root could not write through them until they got its write permissions.
  // (Windows files have no such modes to copy.)
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat((path + suffix).c_str(), &info), 0) << suffix;
    EXPECT_EQ(info.st_mode & 0222, 0200u) << suffix;  // the database file is 0644 again
  }
#endif
}

// The health probe: a write that touches no row, inside a transaction that is rolled back.
// A read or BEGIN IMMEDIATE alone passes on a read-only file.
Error HealthProbe(DB& db) {
  auto [tx, err] = db.Begin();
  if (err) return err;
  err = tx->Exec("DELETE FROM device_rt WHERE 1 = 0").second;
  Error rollbackErr = tx->Rollback();
  return err ? err : rollbackErr;
}

enum class Condition { Healthy, ReadOnly, Deleted, Replaced };

struct HealthCase {
  const char* name;
  Condition condition;
  bool passes;
};

class HealthProbeTest : public testing::TestWithParam<HealthCase> {};

TEST_P(HealthProbeTest, FailsWhileTheFileCannotBeWrittenOrIsGone) {
  const HealthCase& c = GetParam();
#ifdef _WIN32
  if (c.condition == Condition::Deleted || c.condition == Condition::Replaced) GTEST_SKIP() << kHeldFilesStay;
#endif
  test::TempDir dir;
  const std::string path = dir.Path() + "/probe.db";
  std::shared_ptr<DB> db = TableWithRow(path, 1);
  std::optional<ReadOnlyFile> readOnly;
  if (c.condition == Condition::ReadOnly) {
    (void)db->Close();
    readOnly.emplace(path);
    if (!readOnly->Made()) GTEST_SKIP() << kCannotMakeReadOnly;
    db = Open("sqlite3", path).first;
    EXPECT_EQ(Rows(*db), "1");  // reads pass
  }
  if (c.condition == Condition::Deleted) Inflict(Fault::Deleted, path);
  if (c.condition == Condition::Replaced) Inflict(Fault::Replaced, path);
  const Error err = HealthProbe(*db);
  EXPECT_EQ(!err, c.passes) << err.Message();
  EXPECT_TRUE(!err || IsCannotServe(err)) << err.Message();
  EXPECT_EQ(Rows(*db), c.condition == Condition::Deleted    ? "no such table: device_rt"
                       : c.condition == Condition::Replaced ? "7"
                                                            : "1");
}

INSTANTIATE_TEST_SUITE_P(Conditions, HealthProbeTest,
                         testing::Values(HealthCase{"Healthy", Condition::Healthy, true},
                                         HealthCase{"Deleted", Condition::Deleted, false},
                                         HealthCase{"Replaced", Condition::Replaced, false},
                                         HealthCase{"ReadOnly", Condition::ReadOnly, false}),
                         [](const testing::TestParamInfo<HealthCase>& info) { return std::string(info.param.name); });

// The sync mode is the connection string's "synchronous" parameter: durable unless it says
// normal; a value the driver does not know fails every statement instead of being ignored.
TEST(SqliteDriverTest, TheConnectionStringChoosesDurableOrNormalCommits) {
  test::TempDir dir;
  struct Case {
    const char* query;
    bool accepted;
  };
  for (const Case& c :
       {Case{"", true}, Case{"?synchronous=full", true}, Case{"?synchronous=FULL", true},
        Case{"?synchronous=normal", true}, Case{"?synchronous=off", false}, Case{"?synchronous=", false}}) {
    SCOPED_TRACE(c.query);
    auto [db, err] = Open("sqlite3", "file:" + dir.Path() + "/sync.db" + c.query);
    ASSERT_FALSE(err);
    auto [result, execErr] = db->Exec("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES(1)");
    if (c.accepted) {
      EXPECT_FALSE(execErr) << execErr.Message();
    } else {
      EXPECT_TRUE(IsCannotServe(execErr));
      EXPECT_NE(execErr.Message().find("use full or normal"), std::string::npos) << execErr.Message();
    }
  }
}

// In-memory and temporary databases have no file at a path to look for.
TEST(SqliteDriverTest, DatabasesWithoutAFileServeTransactions) {
  for (const std::string connstring : {":memory:", "", "file:probe?mode=memory&cache=shared"}) {
    SCOPED_TRACE(connstring);
    auto [db, err] = Open("sqlite3", connstring);
    ASSERT_FALSE(err);
    ASSERT_FALSE(db->Exec("CREATE TABLE device_rt(x)").second);
    auto [tx, beginErr] = db->Begin();
    ASSERT_FALSE(beginErr) << beginErr.Message();
    ASSERT_FALSE(tx->Exec("INSERT INTO device_rt VALUES(1)").second);
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(Rows(*db), "1");
  }
}

}  // namespace
}  // namespace toolkit::db
