#include "toolkit/db/drivers/postgres_driver.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "toolkit/base/format.h"
#include "toolkit/base/text.h"
#include "toolkit/db/drivers/bind_value.h"
#include "toolkit/db/drivers/placeholders.h"
#include "toolkit/db/drivers/sqlstate.h"

namespace toolkit::db::drivers {

namespace {

using toolkit::base::Sprintf;

struct ResultDeleter {
  void operator()(PGresult* res) const { PQclear(res); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Type oids of the built-in types read back as numbers, bools or bytes.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kFloat4Oid = 700,
              kFloat8Oid = 701;

template <class T>
std::string NumberText(T value) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

SqlValue FieldValue(const PGresult* res, int row, int column) {
  if (PQgetisnull(res, row, column)) return SqlValue();
  const char* text = PQgetvalue(res, row, column);
  switch (PQftype(res, column)) {
    case kBoolOid:
      return text[0] == 't';
    case kInt2Oid: case kInt4Oid: case kInt8Oid:
      return std::strtoll(text, nullptr, 10);
    case kFloat4Oid: case kFloat8Oid:
      return std::strtod(text, nullptr);
    case kByteaOid: {
      std::size_t length = 0;
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
      toolkit::base::Bytes out(bytes, bytes + length);
      PQfreemem(bytes);
      return out;
    }
    default:
      return std::string(text, static_cast<std::size_t>(PQgetlength(res, row, column)));
  }
}

// The parameters of one execution, in the form PQexecPrepared takes them.
struct Params {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

Error MakeParams(std::span<const Any> args, Params& params) {
  const std::size_t n = args.size();
  params.texts.resize(n);
  params.values.assign(n, nullptr);
  params.lengths.assign(n, 0);
  params.formats.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    auto [value, err] = ToBindValue(args[i], i + 1);
    if (err) return err;
    std::string& text = params.texts[i];
    if (auto* s = std::get_if<std::string>(&value)) {
      if (s->find('\0') != std::string::npos) {
        return DataError(Sprintf("sql: argument %d: text with a NUL byte", i + 1));
      }
      text = std::move(*s);
    } else if (auto* v = std::get_if<std::int64_t>(&value)) {
      text = NumberText(*v);
    } else if (auto* d = std::get_if<double>(&value)) {
      text = NumberText(*d);
    } else if (auto* b = std::get_if<bool>(&value)) {
      text = *b ? "1" : "0";  // accepted by boolean and integer columns alike
    } else if (auto* dt = std::get_if<toolkit::base::DateTime>(&value)) {
      text = dt->Text();
    } else if (auto* bytes = std::get_if<ByteView>(&value)) {
      params.values[i] = reinterpret_cast<const char*>(bytes->data());
      params.lengths[i] = static_cast<int>(bytes->size());
      params.formats[i] = 1;
      if (bytes->empty()) params.values[i] = "";
      continue;
    } else {
      continue;  // NULL
    }
    params.values[i] = text.c_str();
  }
  return {};
}

class PgConn final : public DriverConn {
 public:
  explicit PgConn(PGconn* conn) : conn_(conn) {}
  ~PgConn() override { PQfinish(conn_); }

  std::pair<Result, Error> Exec(const std::string& statement, std::span<const Any> args) override {
    auto [res, err] = Run(statement, args);
    if (err) return {Result(), err};
    return {Result(std::strtoll(PQcmdTuples(res.get()), nullptr, 10)), Error()};
  }

  std::pair<Rows, Error> Query(const std::string& statement, std::span<const Any> args) override {
    auto [res, err] = Run(statement, args);
    if (err) return {Rows(), err};
    Rows rows;
    const int columns = PQnfields(res.get());
    for (int r = 0, n = PQntuples(res.get()); r < n; ++r) {
      Row row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) row.push_back(FieldValue(res.get(), r, c));
      rows.push_back(std::move(row));
    }
    return {std::move(rows), Error()};
  }

  Error Begin() override { return Check(PQexec(conn_, "BEGIN"), false).second; }

  Error Commit() override {
    auto [res, err] = Check(PQexec(conn_, "COMMIT"), false);
    if (err) return err;
    // The server answers COMMIT of a failed transaction with ROLLBACK and no error.
    if (std::strcmp(PQcmdStatus(res.get()), "ROLLBACK") == 0) {
      return CannotServeError("sql: the transaction had failed and was rolled back at commit");
    }
    return {};
  }

  Error Rollback() override { return Check(PQexec(conn_, "ROLLBACK"), false).second; }

  bool Reusable() override {
    return !lost_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

 private:
  struct Prepared {
    std::string name;
    int params = 0;
  };

  std::pair<ResultPtr, Error> Run(const std::string& statement, std::span<const Any> args) {
    if (args.empty()) return Check(PQexec(conn_, statement.c_str()), false);
    auto [prepared, prepareErr] = Prepare(statement);
    if (prepareErr) return {nullptr, prepareErr};
    if (prepared.params != static_cast<int>(args.size())) {
      return {nullptr, CannotServeError(Sprintf("sql: expected %d arguments, got %d", prepared.params, args.size()))};
    }
    Params params;
    if (Error err = MakeParams(args, params)) return {nullptr, err};
    return Check(PQexecPrepared(conn_, prepared.name.c_str(), prepared.params, params.values.data(),
                                params.lengths.data(), params.formats.data(), 0),
                 false);
  }

  // The named statement prepared for this text on this connection; beyond the cache's
  // capacity the unnamed statement, which the next preparation replaces.
  std::pair<Prepared, Error> Prepare(const std::string& statement) {
    if (auto it = cache_.find(statement); it != cache_.end()) return {it->second, Error()};
    auto [text, count] = NumberPlaceholders(statement);
    Prepared prepared{cache_.size() < kPreparedStatementsPerConnection ? "s" + std::to_string(cache_.size() + 1) : "",
                      count};
    if (Error err = Check(PQprepare(conn_, prepared.name.c_str(), text.c_str(), count, nullptr), true).second) {
      return {prepared, err};
    }
    if (!prepared.name.empty()) cache_.emplace(statement, prepared);
    return {prepared, Error()};
  }

  std::pair<ResultPtr, Error> Check(PGresult* raw, bool preparing) {
    ResultPtr res(raw);
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
      return {std::move(res), Error()};
    }
    const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = res ? PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (state != nullptr && ConnectionLost(state)) lost_ = true;
    if (PQstatus(conn_) != CONNECTION_OK) lost_ = true;
    if (state == nullptr || primary == nullptr) {
      std::string message(toolkit::base::Trim(PQerrorMessage(conn_)));
      if (message.empty()) message = Sprintf("pq: unexpected result %s", PQresStatus(status));
      return {nullptr, CannotServeError(std::move(message))};
    }
    const char* severity = PQresultErrorField(res.get(), PG_DIAG_SEVERITY_NONLOCALIZED);
    std::string message = Sprintf("%s: %s (SQLSTATE %s)", severity != nullptr ? severity : "ERROR", primary, state);
    const int code = preparing || lost_ ? ErrCodeCannotServe : ErrorCodeForSqlState(state);
    return {nullptr, Error(std::move(message), code)};
  }

  PGconn* conn_;
  bool lost_ = false;
  std::unordered_map<std::string, Prepared> cache_;
};

void IgnoreNotice(void*, const char*) {}

class PostgresDriver final : public Driver {
 public:
  PoolOptions Options() const override { return PoolOptions{kPostgresMaxConnections}; }

  std::pair<std::unique_ptr<DriverConn>, Error> Connect(const std::string& connstring) override {
    PGconn* conn = PQconnectdb(connstring.c_str());
    if (conn == nullptr) return {nullptr, CannotServeError("pq: out of memory")};
    if (PQstatus(conn) != CONNECTION_OK || PQsetClientEncoding(conn, "UTF8") != 0) {
      std::string message(toolkit::base::Trim(PQerrorMessage(conn)));
      PQfinish(conn);
      return {nullptr, CannotServeError(std::move(message))};
    }
    PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
    return {std::make_unique<PgConn>(conn), Error()};
  }
};

}  // namespace

std::shared_ptr<Driver> NewPostgresDriver() { return std::make_shared<PostgresDriver>(); }

}  // namespace toolkit::db::drivers
