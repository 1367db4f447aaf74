#include "toolkit/db/drivers/sqlite_driver.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "toolkit/base/format.h"
#include "toolkit/base/platform.h"
#include "toolkit/db/drivers/bind_value.h"
#include "toolkit/db/drivers/sqlstate.h"
#include "toolkit/db/drivers/wal_checkpointer.h"
#include "toolkit/db/drivers/wal_sync.h"
#include "toolkit/db/wait_limits.h"

namespace toolkit::db::drivers {

namespace {

using toolkit::base::Sprintf;

struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// True when only white space and semicolons follow a prepared statement.
bool IsBlank(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n' && *text != ';') return false;
  }
  return true;
}

SqlValue ColumnValue(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return static_cast<long long>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      return toolkit::base::Bytes(data, data + sqlite3_column_bytes(stmt, column));
    }
    default:
      return SqlValue();
  }
}

using toolkit::base::FileIdentity;
using toolkit::base::FileIdentityAt;

// SQLite finds a database's write-ahead log and the shared memory that indexes it by name.
constexpr std::array<const char*, 2> kSidecarSuffixes = {"-wal", "-shm"};

// SQLite makes the log and shared-memory files with the permissions of the database file.
// Made while that could not be written, they stay read-only after it can be and keep every
// later connection from writing; they get the write permissions the database file has now.
// Only files of this user, and never through a symbolic link. Windows files have no such
// permission bits: there the files stay as SQLite made them.
void GrantSidecarsWrite([[maybe_unused]] const std::string& file) {
#ifndef _WIN32
  struct stat database {};
  if (::stat(file.c_str(), &database) != 0) return;
  const mode_t write = database.st_mode & 0222;
  for (const char* suffix : kSidecarSuffixes) {
    const int fd = ::open((file + suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & write) != write) {
      (void)::fchmod(fd, (info.st_mode & 07777) | write);
    }
    ::close(fd);
  }
#endif
}

// The file a connection opened, checked against its path. A connection keeps writing to the
// file it opened even after that file was deleted or another one was put at its path, and
// everything it writes then is lost.
class DatabaseFile {
 public:
  // The file db has open, or nothing for an in-memory or temporary database. Error when
  // the file at the path is no longer the one SQLite opened: the identity taken now would
  // be another file's.
  static std::pair<std::optional<DatabaseFile>, Error> Opened(sqlite3* db) {
    const char* path = sqlite3_db_filename(db, "main");
    if (path == nullptr || *path == '\0') return {};
    const std::optional<FileIdentity> id = FileIdentityAt(path);
    int moved = 0;
    if (!id || (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0)) {
      return {std::nullopt, MovedError(path)};
    }
    return {DatabaseFile(path, *id), Error()};
  }

  // True while the file is at its path (one stat, and one per log file until noted).
  // Else the old file's log and shared memory still at the path go: SQLite would read that
  // log into whatever database is put there next as if it were that one's. Those at the
  // path that are no longer the ones noted while the file was there stay.
  bool StillAtPath() {
    if (FileIdentityAt(path_) == id_) {
      for (Sidecar& sidecar : sidecars_) {
        if (!sidecar.id) sidecar.id = FileIdentityAt(sidecar.path);
      }
      return true;
    }
    for (const Sidecar& sidecar : sidecars_) {
      if (sidecar.id && FileIdentityAt(sidecar.path) == sidecar.id) ::unlink(sidecar.path.c_str());
    }
    return false;
  }

  Error Moved() const { return MovedError(path_); }
  const std::string& Path() const { return path_; }

 private:
  // A log or shared-memory file, and which file it was while the database file was at its
  // path: noted once it exists (the first write makes the log).
  struct Sidecar {
    std::string path;
    std::optional<FileIdentity> id;
  };

  DatabaseFile(std::string path, FileIdentity id)
      : path_(std::move(path)),
        id_(id),
        sidecars_{Sidecar{path_ + kSidecarSuffixes[0], {}}, Sidecar{path_ + kSidecarSuffixes[1], {}}} {}

  static Error MovedError(const std::string& path) {
    return CannotServeError(Sprintf("sqlite: database file %s was deleted or replaced; reopening", path));
  }

  std::string path_;
  FileIdentity id_;
  std::array<Sidecar, kSidecarSuffixes.size()> sidecars_;
};

class SqliteConn final : public DriverConn {
 public:
  // file: the database file db opened; nothing without one. walSync: syncs the log of a
  // connection whose COMMIT does not (synchronous=NORMAL in WAL mode), null when it does or
  // when durability was given up for speed.
  SqliteConn(sqlite3* db, std::optional<DatabaseFile> file, std::unique_ptr<WalCheckpointer> checkpointer,
             std::shared_ptr<WalSync> walSync)
      : db_(db), file_(std::move(file)), checkpointer_(std::move(checkpointer)), walSync_(std::move(walSync)) {
    checkpointer_->Attach(db_);
  }
  ~SqliteConn() override {
    cache_.clear();
    begin_.reset();
    commit_.reset();
    rollback_.reset();
    checkpointer_.reset();  // its connection closes first, so ours is the last and tidies the log
    walSync_.reset();       // and no descriptor of ours keeps Windows from deleting the log then
    sqlite3_close_v2(db_);
  }

  std::pair<Result, Error> Exec(const std::string& statement, std::span<const Any> args) override {
    const StatementStart start = Starting();
    Error err = Run(statement, args, nullptr);
    if (err) return {Result(), err};
    NoteIfCommitted(start);
    return {Result(sqlite3_changes64(db_)), Error()};
  }

  std::pair<Rows, Error> Query(const std::string& statement, std::span<const Any> args) override {
    Rows rows;
    const StatementStart start = Starting();
    Error err = Run(statement, args, &rows);
    if (!err) NoteIfCommitted(start);
    return {err ? Rows() : std::move(rows), err};
  }

  Error Begin() override {
    if (Error err = StillAtPath()) return err;
    return RunControl(begin_, "BEGIN IMMEDIATE");
  }
  // What a transaction wrote must be in the file at the path once it is acknowledged, so
  // the path is looked at once more just before the commit.
  Error Commit() override {
    if (Error err = StillAtPath()) {
      (void)RunControl(rollback_, "ROLLBACK");
      return err;
    }
    Error err = RunControl(commit_, "COMMIT");
    if (!err) NoteCommit();
    return err;
  }
  Error Rollback() override { return RunControl(rollback_, "ROLLBACK"); }

  bool Reusable() override { return !broken_ && sqlite3_get_autocommit(db_) != 0 && !(walSync_ && walSync_->Failed()); }

  CommitSync TakeCommitSync() override {
    if (unsynced_ == 0) return {};
    return [sync = walSync_, commit = std::exchange(unsynced_, 0)] { return sync->WaitDurable(commit); };
  }

 private:
  void NoteCommit() {
    if (walSync_) unsynced_ = walSync_->Committed();
  }
  // Whether a statement begins inside a transaction, and else the database's version then.
  // Statements inside a transaction, the rows of a group among them, read no version.
  struct StatementStart {
    bool inTransaction;
    unsigned dataVersion;
  };
  StatementStart Starting() {
    const bool inTransaction = sqlite3_get_autocommit(db_) == 0;
    return {inTransaction, inTransaction ? 0 : DataVersion()};
  }
  // A statement that leaves no transaction open has committed what it wrote: one that ended a
  // transaction (a COMMIT given as text), or one on its own that changed the database; one
  // that only read commits nothing.
  void NoteIfCommitted(const StatementStart& start) {
    if (sqlite3_get_autocommit(db_) == 0) return;
    if (start.inTransaction || DataVersion() != start.dataVersion) NoteCommit();
  }
  // Moves whenever a transaction changes the database, this connection's own included.
  unsigned DataVersion() {
    unsigned version = 0;
    (void)sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    return version;
  }

  // A file no longer at its path drops the connection; the next statement opens whatever
  // is at the path then.
  Error StillAtPath() {
    if (!file_ || file_->StillAtPath()) return {};
    broken_ = true;
    return file_->Moved();
  }

  Error Run(const std::string& statement, std::span<const Any> args, Rows* rows) {
    // A statement outside a transaction commits by itself: the path is looked at first.
    if (sqlite3_get_autocommit(db_) != 0) {
      if (Error err = StillAtPath()) return err;
    }
    if (args.empty()) return RunScript(statement, rows);
    StmtPtr oneUse;
    sqlite3_stmt* stmt = nullptr;
    if (auto it = cache_.find(statement); it != cache_.end()) {
      stmt = it->second.get();
    } else {
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db_, statement.c_str(), static_cast<int>(statement.size()) + 1, &stmt, &tail) !=
          SQLITE_OK) {
        return LastError(true);
      }
      oneUse.reset(stmt);
      if (stmt == nullptr || !IsBlank(tail)) {
        return CannotServeError("sql: a statement with arguments must be exactly one statement");
      }
      if (cache_.size() < kPreparedStatementsPerConnection) {
        stmt = cache_.emplace(statement, std::move(oneUse)).first->second.get();
      }
    }
    Error err = BindAndStep(stmt, args, rows);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return err;
  }

  // A transaction statement, prepared on first use and kept: every request runs them.
  Error RunControl(StmtPtr& prepared, const char* text) {
    if (!prepared) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_, text, -1, &stmt, nullptr) != SQLITE_OK) return LastError(true);
      prepared.reset(stmt);
    }
    Error err = Step(prepared.get(), nullptr);
    sqlite3_reset(prepared.get());
    return err;
  }

  // Runs every statement of a text without arguments, one after another.
  Error RunScript(const std::string& text, Rows* rows) {
    const char* next = text.c_str();
    while (*next != '\0') {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db_, next, -1, &raw, &next) != SQLITE_OK) return LastError(true);
      if (raw == nullptr) break;  // only white space or comments remain
      StmtPtr stmt(raw);
      if (sqlite3_bind_parameter_count(raw) != 0) {
        return CannotServeError(Sprintf("sql: expected %d arguments, got 0", sqlite3_bind_parameter_count(raw)));
      }
      if (Error err = Step(raw, rows)) return err;
    }
    return {};
  }

  Error BindAndStep(sqlite3_stmt* stmt, std::span<const Any> args, Rows* rows) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(args.size())) {
      return CannotServeError(Sprintf("sql: expected %d arguments, got %d", expected, args.size()));
    }
    // Kept until the statement has run: the texts and blobs are bound without a copy.
    std::vector<BindValue> values;
    values.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      auto [value, err] = ToBindValue(args[i], i + 1);
      if (err) return err;
      if (auto* dt = std::get_if<toolkit::base::DateTime>(&value)) value = dt->Text();
      values.push_back(std::move(value));
      if (Bind(stmt, static_cast<int>(i + 1), values.back()) != SQLITE_OK) return LastError(false);
    }
    return Step(stmt, rows);
  }

  static int Bind(sqlite3_stmt* stmt, int index, const BindValue& value) {
    struct Visitor {
      sqlite3_stmt* stmt;
      int index;
      int operator()(Null) const { return sqlite3_bind_null(stmt, index); }
      int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
      int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
      int operator()(bool v) const { return sqlite3_bind_int(stmt, index, v ? 1 : 0); }
      int operator()(const std::string& v) const {
        return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
      }
      int operator()(ByteView v) const {
        static const std::uint8_t kNoBytes = 0;  // a null pointer would bind NULL, not an empty blob
        return sqlite3_bind_blob64(stmt, index, v.empty() ? &kNoBytes : v.data(), v.size(), SQLITE_STATIC);
      }
      int operator()(const toolkit::base::DateTime&) const { return SQLITE_MISUSE; }  // bound as text above
    };
    return std::visit(Visitor{stmt, index}, value);
  }

  Error Step(sqlite3_stmt* stmt, Rows* rows) {
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return LastError(false);
      if (rows == nullptr) continue;
      Row row;
      const int columns = sqlite3_column_count(stmt);
      row.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) row.push_back(ColumnValue(stmt, c));
      rows->push_back(std::move(row));
    }
  }

  Error LastError(bool preparing) {
    const int primary = sqlite3_extended_errcode(db_) & 0xff;
    std::string message = sqlite3_errmsg(db_);
    switch (primary) {
      case SQLITE_READONLY:
        // SQLite opens a file it may not write read-only and keeps it so; a fresh connection
        // writes again once the file can be written. The message names the file.
        if (file_) message = Sprintf("sqlite: database file %s: %s", file_->Path(), message);
        broken_ = true;
        break;
      case SQLITE_IOERR:
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
      case SQLITE_CANTOPEN:
      case SQLITE_NOMEM:
        broken_ = true;  // reopened by the next statement
        break;
      default:
        break;
    }
    return Error(std::move(message), preparing ? ErrCodeCannotServe : ErrorCodeForSqliteResult(primary));
  }

  sqlite3* db_;
  std::optional<DatabaseFile> file_;
  std::unique_ptr<WalCheckpointer> checkpointer_;
  std::shared_ptr<WalSync> walSync_;
  std::uint64_t unsynced_ = 0;  // the last commit not yet handed out to be synced; 0: none
  bool broken_ = false;
  std::unordered_map<std::string, StmtPtr> cache_;
  StmtPtr begin_, commit_, rollback_;
};

class SqliteDriver final : public Driver {
 public:
  // The pool's wait is held to the database time-out as well.
  PoolOptions Options() const override { return PoolOptions{1}; }

  std::pair<std::unique_ptr<DriverConn>, Error> Connect(const std::string& connstring) override {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (int rc = sqlite3_open_v2(connstring.c_str(), &db, flags, nullptr); rc != SQLITE_OK) {
      std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return {nullptr, CannotServeError(std::move(message))};
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(DatabaseTimeout().count()));
    const char* path = sqlite3_db_filename(db, "main");
    const bool hasFile = path != nullptr && *path != '\0';
    if (hasFile && sqlite3_db_readonly(db, "main") == 0) GrantSidecarsWrite(path);
    auto [walSync, durabilityErr] = SetDurability(db, hasFile ? path : nullptr);
    if (durabilityErr) {
      sqlite3_close_v2(db);
      return {nullptr, durabilityErr};
    }
    auto [file, err] = DatabaseFile::Opened(db);
    if (err) {
      sqlite3_close_v2(db);
      return {nullptr, err};
    }
    return {std::make_unique<SqliteConn>(db, std::move(file), std::make_unique<WalCheckpointer>(connstring, flags),
                                         std::move(walSync)),
            Error()};
  }

 private:
  // Puts db in WAL mode and decides how its commits reach the disk. By default the log is
  // synced after each commit, outside the connection (WalSync), before anyone hears of the
  // commit; "synchronous=normal" among a "file:" URI's parameters gives that up for speed,
  // and a power cut may then take the last commits. A database that cannot keep a log (in
  // memory, or a file system without shared memory) commits with SQLite's own sync instead.
  static std::pair<std::shared_ptr<WalSync>, Error> SetDurability(sqlite3* db, const char* path) {
    const char* asked = path != nullptr ? sqlite3_uri_parameter(path, "synchronous") : nullptr;
    const bool durable = asked == nullptr || sqlite3_stricmp(asked, "full") == 0;
    if (!durable && sqlite3_stricmp(asked, "normal") != 0) {
      return {nullptr, CannotServeError(Sprintf("sqlite: synchronous=%s in the connection string: use full or normal",
                                                std::string(asked)))};
    }
    std::string mode;
    auto keepMode = [](void* out, int, char** values, char**) {
      if (values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
      return 0;
    };
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", keepMode, &mode, nullptr) != SQLITE_OK) {
      return {nullptr, CannotServeError(sqlite3_errmsg(db))};
    }
    const bool logged = sqlite3_stricmp(mode.c_str(), "wal") == 0;
    const char* pragma = logged || path == nullptr ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL";
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return {nullptr, CannotServeError(sqlite3_errmsg(db))};
    }
    if (!logged || !durable || path == nullptr) return {};
    return {std::make_shared<WalSync>(sqlite3_filename_wal(path)), Error()};
  }
};

}  // namespace

std::shared_ptr<Driver> NewSqliteDriver() { return std::make_shared<SqliteDriver>(); }

}  // namespace toolkit::db::drivers
