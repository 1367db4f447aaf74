/*
 * Runs statements over ODBC and maps its handles, return codes and diagnostics to the DriverConn
 * contract. Exec and Query both go to Run, which executes a statement without arguments directly
 * and otherwise takes a prepared handle, usually from the connection's cache, and binds the
 * arguments to it. Finish then turns the return code into an error, or into the row count and any
 * rows read. Statement and connection errors pass through Classify, which also records a lost or
 * read-only server; Reusable reads those flags when the pool asks whether to keep the connection.
 */
#include "toolkit/db/drivers/odbc_driver.h"

// Windows' ODBC headers use the types windows.h declares.
#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <unordered_map>
#include <vector>

#include "toolkit/base/format.h"
#include "toolkit/base/mutex.h"
#include "toolkit/db/drivers/bind_value.h"
#include "toolkit/db/drivers/sqlstate.h"
#include "toolkit/db/wait_limits.h"

namespace toolkit::db::drivers {

namespace {

using toolkit::base::Sprintf;

// Texts and byte buffers longer than this are bound as LONGVARCHAR / LONGVARBINARY.
constexpr std::size_t kLongDataBytes = 4000;

// SQL_SUCCESS_WITH_INFO has to count as success: SQLGetData returns it for each truncated piece of
// a long value, and LongValue reads on from there.
bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

struct StmtDeleter {
  void operator()(SQLHSTMT stmt) const { SQLFreeHandle(SQL_HANDLE_STMT, stmt); }
};
using StmtPtr = std::unique_ptr<void, StmtDeleter>;

// The process-wide ODBC 3 environment; null when unixODBC cannot make one.
SQLHENV Environment() {
  // Initialised once even when several threads connect first at the same time. A failure is
  // remembered too: later calls get the same null handle and do not try again.
  static SQLHENV env = [] {
    SQLHENV made = SQL_NULL_HENV;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &made))) return SQLHENV(SQL_NULL_HENV);
    // The version must be set before a connection handle is allocated from the environment; ODBC
    // refuses the allocation otherwise.
    SQLSetEnvAttr(made, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return made;
  }();
  return env;
}

struct Diagnostic {
  std::string message;
  std::string state;
  SQLINTEGER native = 0;
};

// The diagnostic records of a handle, joined; the state is the first record's.
Diagnostic Diagnose(SQLSMALLINT type, SQLHANDLE handle) {
  Diagnostic out;
  // Records are numbered from 1 and the loop ends at the first number that has none. A message
  // longer than the buffer arrives cut off but still counts as read.
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {};
    SQLCHAR text[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!Succeeded(SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &length))) break;
    if (out.state.empty()) {
      out.state = reinterpret_cast<const char*>(state);
      out.native = native;
    }
    if (!out.message.empty()) out.message += "; ";
    out.message += reinterpret_cast<const char*>(text);
  }
  // A handle without records still gives a message, so the error is never blank. Two records give
  // "first; second (SQLSTATE 42000)", with the state of the first.
  if (out.message.empty()) out.message = "odbc: unknown failure";
  if (!out.state.empty()) out.message += " (SQLSTATE " + out.state + ")";
  return out;
}

SQL_TIMESTAMP_STRUCT ToTimestamp(const toolkit::base::DateTime& value) {
  using namespace std::chrono;
  // The timestamp carries the wall clock at the value's own offset, without the offset itself:
  // 22:30:00 UTC with an offset of 7200 becomes 00:30:00 of the next day. Fractions of a second
  // are dropped, rounding down for times before 1970 as well.
  const auto local = floor<seconds>(value.time) + seconds(value.utcOffsetSeconds);
  // Rounding down to the day keeps the rest between 0 and 86399 seconds, also for dates before
  // 1970.
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);
  SQL_TIMESTAMP_STRUCT ts{};
  ts.year = static_cast<SQLSMALLINT>(static_cast<int>(ymd.year()));
  ts.month = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.month()));
  ts.day = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.day()));
  ts.hour = static_cast<SQLUSMALLINT>(hms.hours().count());
  ts.minute = static_cast<SQLUSMALLINT>(hms.minutes().count());
  ts.second = static_cast<SQLUSMALLINT>(hms.seconds().count());
  return ts;
}

// One bound argument; stays in place until the statement has run.
struct Param {
  BindValue value;
  SQLBIGINT integer = 0;
  double real = 0;
  unsigned char bit = 0;
  SQL_TIMESTAMP_STRUCT timestamp{};
  // Read by the driver when the statement executes, not when it is bound: SQL_NULL_DATA for NULL,
  // the length in bytes for texts and binary values. Fixed-size kinds leave it 0.
  SQLLEN indicator = 0;
};

// Copies a scalar into its member of p, or points at the text or bytes, and gives ODBC that
// address. Nothing is read until SQLExecute, so p and the caller's bytes must stay unchanged until
// then.
SQLRETURN BindParam(SQLHSTMT stmt, SQLUSMALLINT index, Param& p) {
  static char noBytes = 0;  // drivers want a buffer even for an empty value
  auto bind = [&](SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT digits, SQLPOINTER buffer,
                  SQLLEN bufferLength) {
    return SQLBindParameter(stmt, index, SQL_PARAM_INPUT, cType, sqlType, size, digits, buffer, bufferLength,
                            &p.indicator);
  };
  if (std::holds_alternative<Null>(p.value)) {
    p.indicator = SQL_NULL_DATA;
    return bind(SQL_C_CHAR, SQL_VARCHAR, 1, 0, &noBytes, 0);
  }
  if (auto* v = std::get_if<std::int64_t>(&p.value)) {
    p.integer = *v;
    return bind(SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &p.integer, 0);
  }
  if (auto* d = std::get_if<double>(&p.value)) {
    p.real = *d;
    return bind(SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &p.real, 0);
  }
  if (auto* b = std::get_if<bool>(&p.value)) {
    p.bit = *b ? 1 : 0;
    return bind(SQL_C_BIT, SQL_BIT, 1, 0, &p.bit, 0);
  }
  if (auto* dt = std::get_if<toolkit::base::DateTime>(&p.value)) {
    p.timestamp = ToTimestamp(*dt);
    // 19 is the length of "yyyy-mm-dd hh:mm:ss"; with 0 digits there is no fraction, as
    // ToTimestamp leaves none.
    return bind(SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 19, 0, &p.timestamp, sizeof p.timestamp);
  }
  if (auto* s = std::get_if<std::string>(&p.value)) {
    p.indicator = static_cast<SQLLEN>(s->size());
    // An empty text is declared with size 1, because drivers may refuse a column size of 0; the
    // indicator of 0 still makes the value empty. 4000 bytes go as VARCHAR, 4001 as LONGVARCHAR.
    return bind(SQL_C_CHAR, s->size() > kLongDataBytes ? SQL_LONGVARCHAR : SQL_VARCHAR, s->empty() ? 1 : s->size(), 0,
                s->empty() ? &noBytes : s->data(), p.indicator);
  }
  const ByteView bytes = std::get<ByteView>(p.value);
  p.indicator = static_cast<SQLLEN>(bytes.size());
  return bind(SQL_C_BINARY, bytes.size() > kLongDataBytes ? SQL_LONGVARBINARY : SQL_VARBINARY,
              bytes.empty() ? 1 : bytes.size(), 0,
              bytes.empty() ? static_cast<SQLPOINTER>(&noBytes) : const_cast<std::uint8_t*>(bytes.data()), p.indicator);
}

// Owns the connected handle it is given, along with the statements prepared on it. The flags lost_
// and readOnlyServer_ are never cleared once set, so a connection that hit either condition stays
// unfit for the pool.
class OdbcConn final : public DriverConn {
 public:
  OdbcConn(SQLHDBC dbc, bool sqliteResultCodes) : dbc_(dbc), sqliteResultCodes_(sqliteResultCodes) {}
  ~OdbcConn() override {
    // The order matters. Statement handles belong to the connection, and the cache member would
    // otherwise be destroyed only after this body, when that handle is already freed. An open
    // transaction is ended next, because SQLDisconnect fails while one is active.
    cache_.clear();
    if (inTx_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  std::pair<Result, Error> Exec(const std::string& statement, std::span<const Any> args) override {
    return Run(statement, args, nullptr);
  }

  std::pair<Rows, Error> Query(const std::string& statement, std::span<const Any> args) override {
    Rows rows;
    auto [result, err] = Run(statement, args, &rows);
    // Rows read before a failure are dropped, so a caller gets a complete result or none.
    return {err ? Rows() : std::move(rows), err};
  }

  // ODBC has no call to begin a transaction: with autocommit off, the next statement starts one.
  // End turns autocommit on again.
  Error Begin() override {
    if (Error err = SetAutocommit(false)) return err;
    inTx_ = true;
    return {};
  }
  Error Commit() override { return End(SQL_COMMIT); }
  Error Rollback() override { return End(SQL_ROLLBACK); }

  bool Reusable() override {
    SQLUINTEGER dead = SQL_CD_FALSE;
    // A driver that does not support this attribute is not held against the connection; the flags
    // alone decide then.
    const bool known = Succeeded(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr));
    return !lost_ && !readOnlyServer_ && !inTx_ && !(known && dead == SQL_CD_TRUE);
  }

 private:
  // The common path of Exec and Query; rows is null for Exec, and then no result set is fetched.
  std::pair<Result, Error> Run(const std::string& statement, std::span<const Any> args, Rows* rows) {
    if (args.empty()) {
      SQLHSTMT raw = NewStatement();
      if (raw == SQL_NULL_HSTMT) return {Result(), ConnError()};
      StmtPtr stmt(raw);
      // Neither prepared nor cached: the handle is freed on return, after Finish has read
      // everything from it.
      const SQLRETURN rc = SQLExecDirect(raw, StatementText(statement), static_cast<SQLINTEGER>(statement.size()));
      return Finish(raw, rc, rows);
    }
    Prepared oneUse;
    const Prepared* prepared = nullptr;
    if (auto it = cache_.find(statement); it != cache_.end()) {
      prepared = &it->second;
    } else {
      auto [made, err] = Prepare(statement);
      if (err) return {Result(), err};
      // Nothing is evicted: the first 256 distinct texts keep their handles for the life of the
      // connection, and the 257th is prepared into oneUse each time it runs. The pointer taken
      // here stays valid because an unordered_map does not move its elements when it grows.
      if (cache_.size() < kPreparedStatementsPerConnection) {
        prepared = &cache_.emplace(statement, std::move(made)).first->second;
      } else {
        oneUse = std::move(made);
        prepared = &oneUse;
      }
    }
    // Checked before anything is bound, so two placeholders with three arguments fail here with a
    // clear message. A count of -1 skips the check and leaves a mismatch to the driver.
    if (prepared->params >= 0 && prepared->params != static_cast<SQLSMALLINT>(args.size())) {
      return {Result(), CannotServeError(Sprintf("sql: expected %d arguments, got %d", prepared->params, args.size()))};
    }
    SQLHSTMT stmt = prepared->stmt.get();
    auto out = BindAndExecute(stmt, args, rows);
    // Makes a cached handle ready for its next run, after errors too. An open cursor would block
    // executing it again, and the bindings still point into the parameter vector of
    // BindAndExecute, which no longer exists.
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    return out;
  }

  // A statement handle whose statements give up after DatabaseTimeout() (whole seconds, at
  // least one), so that no wait on the server, such as for a lock, is unbounded; null when
  // none can be made. A driver that cannot time statements out runs them without a limit.
  SQLHSTMT NewStatement() {
    SQLHSTMT raw = SQL_NULL_HSTMT;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &raw))) return SQL_NULL_HSTMT;
    // Rounded up: 1500 ms become 2 s and 200 ms become 1 s. Rounding down could give 0, which ODBC
    // takes as no limit at all.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(DatabaseTimeout()).count();
    SQLSetStmtAttr(raw, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0);
    return raw;
  }

  // A prepared statement and its number of parameters (-1 when the driver cannot tell),
  // asked once: some drivers ask the server.
  struct Prepared {
    StmtPtr stmt;
    SQLSMALLINT params = -1;
  };

  std::pair<Prepared, Error> Prepare(const std::string& statement) {
    SQLHSTMT raw = NewStatement();
    if (raw == SQL_NULL_HSTMT) return {Prepared(), ConnError()};
    // Takes ownership at once, so the failure path below frees the handle after its diagnostics
    // have been read.
    Prepared prepared{StmtPtr(raw)};
    if (!Succeeded(SQLPrepare(raw, StatementText(statement), static_cast<SQLINTEGER>(statement.size())))) {
      return {Prepared(), StmtError(raw, true)};
    }
    if (!Succeeded(SQLNumParams(raw, &prepared.params))) prepared.params = -1;
    return {std::move(prepared), Error()};
  }

  std::pair<Result, Error> BindAndExecute(SQLHSTMT stmt, std::span<const Any> args, Rows* rows) {
    // Sized once and never grown: ODBC holds addresses inside the elements until SQLExecute, and a
    // reallocation would leave them dangling.
    std::vector<Param> params(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      auto [value, err] = ToBindValue(args[i], i + 1);
      if (err) return {Result(), err};
      // Moved to its final place before binding, since a short string keeps its characters inside
      // the string object and its address changes with the move.
      params[i].value = std::move(value);
      if (!Succeeded(BindParam(stmt, static_cast<SQLUSMALLINT>(i + 1), params[i]))) {
        return {Result(), StmtError(stmt, false)};
      }
    }
    return Finish(stmt, SQLExecute(stmt), rows);
  }

  // The outcome of an executed statement: the error, or the rows changed and the rows read.
  std::pair<Result, Error> Finish(SQLHSTMT stmt, SQLRETURN rc, Rows* rows) {
    // Tested first, because Succeeded would take SQL_NO_DATA for a failure.
    if (rc == SQL_NO_DATA) return {Result(0), Error()};  // a change that matched no row
    if (!Succeeded(rc)) return {Result(), StmtError(stmt, false)};
    if (rows != nullptr) {
      if (Error err = Fetch(stmt, *rows)) return {Result(), err};
    }
    SQLLEN count = 0;
    if (!Succeeded(SQLRowCount(stmt, &count))) {
      // The statement has already run by now, so a missing row count does not fail it; the error
      // travels inside the Result instead.
      return {Result(0, Error(Diagnose(SQL_HANDLE_STMT, stmt).message)), Error()};
    }
    return {Result(count), Error()};
  }

  Error Fetch(SQLHSTMT stmt, Rows& rows) {
    SQLSMALLINT columns = 0;
    if (!Succeeded(SQLNumResultCols(stmt, &columns))) return StmtError(stmt, false);
    std::vector<SQLSMALLINT> types(static_cast<std::size_t>(columns));
    for (SQLUSMALLINT c = 1; c <= columns; ++c) {
      SQLULEN size = 0;
      SQLSMALLINT digits = 0, nullable = 0;
      // Types are the same for every row, so they are asked for once, before the first fetch. The
      // column name is not needed, hence the null buffer.
      if (!Succeeded(SQLDescribeCol(stmt, c, nullptr, 0, nullptr, &types[c - 1], &size, &digits, &nullable))) {
        return StmtError(stmt, false);
      }
    }
    SQLRETURN rc;
    while (Succeeded(rc = SQLFetch(stmt))) {
      Row row;
      // Columns are read from left to right, as many drivers let SQLGetData move only forward
      // within a row.
      for (SQLUSMALLINT c = 1; c <= columns; ++c) {
        auto [value, err] = ColumnValue(stmt, c, types[c - 1]);
        if (err) return err;
        row.push_back(std::move(value));
      }
      rows.push_back(std::move(row));
    }
    // The loop stops both at the end of the rows and on a failure; only SQL_NO_DATA means the
    // result is complete.
    return rc == SQL_NO_DATA ? Error() : StmtError(stmt, false);
  }

  std::pair<SqlValue, Error> ColumnValue(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT type) {
    SQLLEN indicator = 0;
    // Reads a fixed-size value in one call. NULL leaves the value untouched and shows only in
    // indicator, so each case below checks that before using the value.
    auto fixed = [&](SQLSMALLINT cType, auto& value) -> Error {
      if (!Succeeded(SQLGetData(stmt, column, cType, &value, 0, &indicator))) return StmtError(stmt, false);
      return {};
    };
    switch (type) {
      // All integer widths are read as signed 64-bit, with the driver doing the widening.
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT: {
        SQLBIGINT v = 0;
        if (Error err = fixed(SQL_C_SBIGINT, v)) return {SqlValue(), err};
        return {indicator == SQL_NULL_DATA ? SqlValue() : SqlValue(static_cast<long long>(v)), Error()};
      }
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE: {
        double v = 0;
        if (Error err = fixed(SQL_C_DOUBLE, v)) return {SqlValue(), err};
        return {indicator == SQL_NULL_DATA ? SqlValue() : SqlValue(v), Error()};
      }
      case SQL_BIT: {
        unsigned char v = 0;
        if (Error err = fixed(SQL_C_BIT, v)) return {SqlValue(), err};
        return {indicator == SQL_NULL_DATA ? SqlValue() : SqlValue(v != 0), Error()};
      }
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
        return LongValue(stmt, column, SQL_C_BINARY);
      default:
        // Other types, such as decimals and timestamps, are converted to text by the driver, so a
        // decimal does not pass through a double.
        return LongValue(stmt, column, SQL_C_CHAR);
    }
  }

  // Reads a text or binary column piece by piece.
  std::pair<SqlValue, Error> LongValue(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT cType) {
    std::string data;
    char buffer[4096];
    // Each piece of text ends with a NUL that takes one byte of the buffer, so a full piece holds
    // 4095 bytes of text but 4096 of binary data.
    const std::size_t terminator = cType == SQL_C_CHAR ? 1 : 0;
    for (;;) {
      SQLLEN indicator = 0;
      const SQLRETURN rc = SQLGetData(stmt, column, cType, buffer, sizeof buffer, &indicator);
      // Reached when an earlier piece already finished the value, which can happen when the driver
      // did not report a total length.
      if (rc == SQL_NO_DATA) break;
      if (!Succeeded(rc)) return {SqlValue(), StmtError(stmt, false)};
      if (indicator == SQL_NULL_DATA) return {SqlValue(), Error()};
      // The indicator is the length still left before this call. A text of 5000 bytes reports 5000
      // first, which adds 4095 bytes, then 905, which adds the rest and ends the loop. An empty
      // text reports 0 and stays distinct from NULL.
      const bool truncated = indicator == SQL_NO_TOTAL || indicator > static_cast<SQLLEN>(sizeof buffer - terminator);
      data.append(buffer, truncated ? sizeof buffer - terminator : static_cast<std::size_t>(indicator));
      if (!truncated) break;
    }
    if (cType == SQL_C_BINARY) return {toolkit::base::Bytes(data.begin(), data.end()), Error()};
    return {std::move(data), Error()};
  }

  // Ends the transaction and returns the connection to autocommit. The first error wins: a failure
  // to restore autocommit is reported only when the commit or rollback itself succeeded.
  Error End(SQLSMALLINT completion) {
    Error err;
    if (!Succeeded(SQLEndTran(SQL_HANDLE_DBC, dbc_, completion))) {
      // Has to come before the test of lost_, because ConnError is what sets that flag from the
      // diagnostics.
      err = ConnError();
      // The link broke while the commit was under way: the caller looks at the data.
      if (completion == SQL_COMMIT && lost_) err = Error(err.Message(), ErrCodeCommitUnknown);
    }
    // If this fails, inTx_ stays true, so Reusable turns the connection down and the destructor
    // rolls back before disconnecting.
    if (Error restore = SetAutocommit(true); !restore) {
      inTx_ = false;
    } else if (!err) {
      err = restore;
    }
    return err;
  }

  Error SetAutocommit(bool on) {
    const auto value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    if (Succeeded(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), SQL_IS_UINTEGER))) {
      return {};
    }
    return ConnError();
  }

  static SQLCHAR* StatementText(const std::string& statement) {
    // ODBC declares its input texts as non-const. No copy is made, so the string must outlive the
    // call.
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement.c_str()));
  }

  Error StmtError(SQLHSTMT stmt, bool preparing) { return Classify(Diagnose(SQL_HANDLE_STMT, stmt), preparing); }
  // Failures on the connection handle always get ErrCodeCannotServe, whatever their state, unless
  // End replaces the code for a lost commit.
  Error ConnError() { return Classify(Diagnose(SQL_HANDLE_DBC, dbc_), true); }

  Error Classify(Diagnostic diag, bool cannotServe) {
    if (ConnectionLost(diag.state)) lost_ = true;
    // A server that refuses writes (a standby, or a primary turned read-only) is left, so
    // that the next connection can reach the one that takes them.
    if (ServerReadOnly(diag.state)) readOnlyServer_ = true;
    SqlErrorCode code = ErrCodeCannotServe;
    // Once the connection is lost, later errors keep ErrCodeCannotServe too, since their states
    // say nothing about the statement. Otherwise, with SQLite's driver, HY000 with native error 19
    // is judged by the 19, while 42000 is judged by its state.
    if (!cannotServe && !lost_) {
      code = sqliteResultCodes_ && diag.state == "HY000" ? ErrorCodeForSqliteResult(diag.native)
                                                         : ErrorCodeForSqlState(diag.state);
    }
    return Error(std::move(diag.message), code);
  }

  SQLHDBC dbc_;
  // SQLite's ODBC driver reports every failure as HY000, with SQLite's result code as the
  // native error; that code tells the two kinds apart.
  const bool sqliteResultCodes_;
  bool inTx_ = false;
  bool lost_ = false;
  bool readOnlyServer_ = false;
  // Keyed by the exact statement text, so texts that differ only in spacing are prepared
  // separately.
  std::unordered_map<std::string, Prepared> cache_;
};

class OdbcDriver final : public Driver {
 public:
  PoolOptions Options() const override { return PoolOptions{kOdbcMaxConnections}; }

  std::pair<std::unique_ptr<DriverConn>, Error> Connect(const std::string& connstring) override {
    SQLHENV env = Environment();
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (env == SQL_NULL_HENV || !Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
      return {nullptr, CannotServeError("odbc: cannot allocate a connection handle")};
    }
    auto text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(connstring.c_str()));
    SQLRETURN rc = SQL_ERROR;
    {
      // psqlODBC sets the process's LC_CTYPE from the environment while it connects and reads
      // the name back; two connects at once read a name the other had freed (a crash, seen
      // when every writer connected for the first group). So connections are made one at a time.
      static toolkit::base::Mutex connecting;
      toolkit::base::MutexLock guard(connecting);
      // With SQL_DRIVER_NOPROMPT no dialog is shown, so the connection string must hold everything
      // the driver needs.
      rc = SQLDriverConnect(dbc, nullptr, text, static_cast<SQLSMALLINT>(connstring.size()), nullptr, 0, nullptr,
                            SQL_DRIVER_NOPROMPT);
    }
    if (!Succeeded(rc)) {
      // Read before the handle is freed, as the diagnostic records go with it.
      Diagnostic diag = Diagnose(SQL_HANDLE_DBC, dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return {nullptr, CannotServeError(std::move(diag.message))};
    }
    SQLCHAR driverName[256] = {};
    SQLGetInfo(dbc, SQL_DRIVER_NAME, driverName, sizeof driverName, nullptr);
    const std::string_view name(reinterpret_cast<const char*>(driverName));
    // Matches driver library names such as "libsqlite3odbc.so"; the comparison is case-sensitive.
    // If SQLGetInfo fails, the name stays empty and errors are judged by SQLSTATE alone.
    const bool sqlite = name.find("sqlite") != std::string_view::npos;
    return {std::make_unique<OdbcConn>(dbc, sqlite), Error()};
  }
};

}  // namespace

std::shared_ptr<Driver> NewOdbcDriver() { return std::make_shared<OdbcDriver>(); }

}  // namespace toolkit::db::drivers
