#include "toolkit/db/drivers/postgres_driver.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "toolkit/base/format.h"
#include "toolkit/base/text.h"
#include "toolkit/db/drivers/bind_value.h"
#include "toolkit/db/drivers/copy_text.h"
#include "toolkit/db/drivers/placeholders.h"
#include "toolkit/db/drivers/socket_wait.h"
#include "toolkit/db/drivers/sqlstate.h"
#include "toolkit/db/wait_limits.h"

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

SqlValue FieldValue(const PGresult* res, int row, int column) {
  if (PQgetisnull(res, row, column)) return SqlValue();
  const char* text = PQgetvalue(res, row, column);
  switch (PQftype(res, column)) {
    case kBoolOid:
      return text[0] == 't';
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
      return std::strtoll(text, nullptr, 10);
    case kFloat4Oid:
    case kFloat8Oid:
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

// Texts are bound in place, as bytes are: the arguments outlive the command they go out with.
Error MakeParams(std::span<const Any> args, Params& params) {
  const std::size_t n = args.size();
  params.texts.resize(n);
  params.values.assign(n, nullptr);
  params.lengths.assign(n, 0);
  params.formats.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::string* inPlace = args[i].Text()) {
      if (inPlace->find('\0') != std::string::npos) return TextWithNulError(i + 1);
      params.values[i] = inPlace->c_str();
      continue;
    }
    auto [value, err] = ToBindValue(args[i], i + 1);
    if (err) return err;
    std::string& text = params.texts[i];
    if (auto* s = std::get_if<std::string>(&value)) {
      if (s->find('\0') != std::string::npos) return TextWithNulError(i + 1);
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

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, WaitSlice().count()));
}

// The server a connection reached, to come back to it rather than to whichever of the
// connection string's hosts answers first.
struct ServerAddress {
  std::string host;
  std::string hostaddr;  // empty: taken from host (libpq ignores an empty value)
  std::string port;
};

std::string OrEmpty(const char* text) { return text != nullptr ? text : ""; }

std::pair<PGconn*, Error> ConnectBy(const std::string& connstring, Clock::time_point deadline,
                                    const ServerAddress* server = nullptr);

class PgConn final : public DriverConn {
 public:
  PgConn(PGconn* conn, std::string connstring) : conn_(conn), connstring_(std::move(connstring)) {}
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

  Error Begin() override { return Simple("BEGIN").second; }

  Error Commit() override {
    const int backend = PQbackendPID(conn_);
    auto [res, err] = Simple("COMMIT");
    return Settle(res.get(), err, backend);
  }

  Error Rollback() override { return Simple("ROLLBACK").second; }

  // BEGIN and the statements (new ones prepared on the way) go out in one pipeline with one
  // sync: one round trip when every statement is prepared already; COMMIT follows once they
  // have all succeeded. COMMIT is not queued with them: a server that answers late (frozen,
  // or a statement waiting for a lock) would run it after we had given up on the connection
  // and told the caller nothing was kept. The server skips what follows a refused command.
  Error ExecTransaction(std::span<const Statement> statements) override {
    if (lost_) return DroppedError();
    std::vector<Plan> plans(statements.size());
    if (Error err = PlanTransaction(statements, plans)) return err;
    std::vector<Step> steps;
    Error refused;  // the server refused a command
    Error failure;  // else the connection broke (lost_ is set with it)
    if (!SendTransaction(statements, plans, steps)) {
      failure = Check(nullptr, false).second;
      lost_ = true;  // part of the pipeline may be queued: the connection cannot be used again
    }
    for (const Step& step : steps) {
      if (lost_) break;
      Answer answer = TakeAnswer(step.preparing);
      if (refused) continue;  // skipped by the server
      if (!answer.err) {
        if (step.statement != nullptr) Remember(*step.statement, *step.prepared);
      } else if (answer.refused) {
        refused = answer.err;
      } else {
        lost_ = true;  // no answer: the rest of the pipeline cannot be matched
        failure = answer.err;
      }
    }
    if (!lost_) EndPipeline();
    if (refused) {
      // A refusal leaves the transaction open and failed on the server.
      if (!lost_ && PQtransactionStatus(conn_) != PQTRANS_IDLE) (void)Rollback();
      return refused;
    }
    if (lost_) return failure ? failure : DroppedError();
    return Commit();
  }

  // The rows go out with COPY, cheaper for the server a row than an INSERT's parameters, in
  // one simple query "BEGIN;COPY ... FROM STDIN;...;COMMIT", a COPY a table: one round trip
  // a table to the server's request for its rows, and one for the end. The server runs COMMIT
  // only once it has them all (the last copy's end), so a connection given up before that
  // keeps nothing, as a pipeline without COMMIT does; after it, the outcome is settled as a
  // lost COMMIT's is. A refused row fails its COPY, the server skips the rest and COMMIT, and
  // the transaction is rolled back.
  Error InsertRows(std::span<const RowBatch> batches) override {
    if (lost_) return DroppedError();
    std::vector<std::string> lines(batches.size());
    std::string query = "BEGIN;";
    for (std::size_t b = 0; b < batches.size(); ++b) {
      const RowBatch& batch = batches[b];
      if (Error err = AppendCopyRows(lines[b], batch.values, batch.columns.size())) return err;
      query += "COPY " + std::string(batch.table) + " (" + ColumnList(batch.columns) + ") FROM STDIN;";
    }
    query += "COMMIT";
    if (PQsendQuery(conn_, query.c_str()) != 1) return Check(nullptr, false).second;
    const int backend = PQbackendPID(conn_);
    for (const std::string& rows : lines) {
      if (Error err = AwaitCopyIn()) return err;
      // Without the last copy's end the server commits nothing.
      if (!QueueCopy(rows)) return Drop(PQerrorMessage(conn_));
    }
    Error refused;  // the COPY's or COMMIT's own failure
    for (;;) {
      if (Error err = WaitReady()) return OutcomeUnknown(err, backend);
      ResultPtr res(PQgetResult(conn_));
      if (!res) break;
      if (InCopy(res.get())) return OutcomeUnknown(Drop("pq: the server asked for another copy"), backend);
      if (refused) continue;
      if (PQresultStatus(res.get()) == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(res.get()), "ROLLBACK") == 0) {
        refused = CannotServeError("sql: the transaction had failed and was rolled back at commit");
        continue;
      }
      Error err = Check(res.release(), false).second;
      if (lost_) return OutcomeUnknown(err, backend);
      refused = std::move(err);
    }
    if (refused && PQtransactionStatus(conn_) != PQTRANS_IDLE) (void)Rollback();
    return refused;
  }

  bool Reusable() override {
    return !lost_ && !readOnlyServer_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

 private:
  struct Prepared {
    std::string name;
    int params = 0;
  };

  // How a statement with arguments runs: its prepared statement (to be prepared first from
  // `numbered` when that is set) and the parameters of this run.
  struct Plan {
    Prepared prepared;
    std::string numbered;
    Params params;
  };

  // One command of a pipeline, matched with its answer by order.
  struct Step {
    bool preparing = false;
    const std::string* statement = nullptr;  // a preparation: the text it is cached under once done
    const Prepared* prepared = nullptr;
  };

  // A command's result, or its error and whether that is the server's own refusal (rather
  // than no answer at all).
  struct Answer {
    ResultPtr res;
    Error err;
    bool refused = false;
  };

  static Error DroppedError() { return CannotServeError("pq: the connection was dropped"); }

  // Queues the rows of a COPY and its end; libpq sends them as the server reads (WaitReady).
  bool QueueCopy(std::string_view lines) {
    constexpr std::size_t kChunk = 1 << 20;
    for (std::size_t at = 0; at < lines.size(); at += kChunk) {
      const std::string_view chunk = lines.substr(at, kChunk);
      if (PQputCopyData(conn_, chunk.data(), static_cast<int>(chunk.size())) != 1) return false;
    }
    return PQputCopyEnd(conn_, nullptr) == 1;
  }

  // Takes the answers before the next COPY (BEGIN's, the previous COPY's) and waits for the
  // server's request for its rows. A refusal (no such table, no right to it, a row of the
  // previous COPY) ends the query there; the transaction BEGIN opened is rolled back.
  Error AwaitCopyIn() {
    Error refused;
    for (;;) {
      if (Error err = WaitReady()) return err;
      ResultPtr res(PQgetResult(conn_));
      if (!res) break;
      const ExecStatusType status = PQresultStatus(res.get());
      if (status == PGRES_COPY_IN && !refused) return {};
      if (InCopy(res.get())) return Drop("pq: the server answered COPY FROM STDIN with another copy");
      if (refused || status == PGRES_COMMAND_OK) continue;  // what follows a refusal; BEGIN's answer
      refused = Check(res.release(), false).second;
      if (lost_) return refused;
    }
    if (!refused) return Drop("pq: the server did not ask for the rows of COPY");
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) (void)Rollback();
    return refused;
  }

  std::pair<ResultPtr, Error> Simple(const char* statement) {
    return Await([&] { return PQsendQuery(conn_, statement); }, false);
  }

  // Sends a command with send (a PQsend* call) and takes its answer.
  template <class Send>
  std::pair<ResultPtr, Error> Await(Send send, bool preparing) {
    if (lost_) return {nullptr, DroppedError()};
    if (send() != 1) return Check(nullptr, preparing);
    Answer answer = TakeAnswer(preparing);
    return {std::move(answer.res), answer.err};
  }

  // Takes the results of the next command, waiting at most DatabaseTimeout() at a time. Of
  // several results (a script) the first failure counts, else the last; null when none came.
  std::pair<ResultPtr, Error> NextResult() {
    ResultPtr kept;
    for (;;) {
      if (Error err = WaitReady()) return {nullptr, err};
      ResultPtr next(PQgetResult(conn_));
      if (!next) return {std::move(kept), Error()};
      if (!kept || Succeeded(kept.get())) kept = std::move(next);
    }
  }

  Answer TakeAnswer(bool preparing) {
    auto [raw, waitErr] = NextResult();
    if (waitErr) return {nullptr, waitErr, false};
    const bool refused = raw && PQresultErrorField(raw.get(), PG_DIAG_SQLSTATE) != nullptr;
    auto [res, err] = Check(raw.release(), preparing);
    return {std::move(res), err, refused};
  }

  // A copy under way. One the query did not ask for is a server out of step: libpq answers
  // every PQgetResult with it until it ends, so the results would never run out.
  static bool InCopy(const PGresult* res) {
    const ExecStatusType status = PQresultStatus(res);
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
  }

  static bool Succeeded(const PGresult* res) {
    const ExecStatusType status = PQresultStatus(res);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
  }

  // Waits until the command is sent and a result can be taken without blocking. A server
  // that does not answer in time, or waits abandoned, cost the connection: the server rolls
  // back what it had not committed when it sees it closed.
  Error WaitReady() {
    const Clock::time_point deadline = Clock::now() + DatabaseTimeout();
    for (;;) {
      const int unsent = PQflush(conn_);
      if (unsent < 0) return Drop(PQerrorMessage(conn_));
      if (unsent == 0 && PQisBusy(conn_) == 0) return {};
      if (WaitsAbandoned()) return Drop("pq: the wait for the server was abandoned");
      if (Clock::now() >= deadline) {
        return Drop(Sprintf("pq: no answer from the server within %d ms", DatabaseTimeout().count()));
      }
      const auto [socket, waitError] = WaitSocket(PQsocket(conn_), true, unsent == 1, MillisecondsUntil(deadline));
      if (waitError) return Drop(waitError.Message());
      if (socket.readable && PQconsumeInput(conn_) == 0) {
        return Drop(PQerrorMessage(conn_));
      }
    }
  }

  Error Drop(std::string_view why) {
    lost_ = true;
    return CannotServeError(std::string(toolkit::base::Trim(why)));
  }

  // COMMIT's outcome from its result res or its failure err. When the connection broke on
  // the way the outcome is unknown. The server answers COMMIT of a failed transaction with
  // ROLLBACK and no error.
  Error Settle(PGresult* res, const Error& err, int backend) {
    if (err && lost_) return OutcomeUnknown(err, backend);
    if (err) return err;
    if (std::strcmp(PQcmdStatus(res), "ROLLBACK") == 0) {
      return CannotServeError("sql: the transaction had failed and was rolled back at commit");
    }
    return {};
  }

  // COMMIT was sent and its answer lost. The transaction's fate is sealed once its session
  // has ended on the server, so it is ended (within the time-out) before the caller looks at
  // the data. Our end is shut first: a session whose client keeps its socket open (after a
  // time-out) would wait for it and never end. And a session still busy, say waiting for a
  // lock, would go on to run the COMMIT already in its input once it is free, after the
  // caller was told the rows are not there: it is terminated. A session that cannot be seen
  // to end (a server that does not answer) may still commit later, so the data cannot tell.
  Error OutcomeUnknown(const Error& cause, int backend) {
    if (const int socket = PQsocket(conn_); socket >= 0) ShutdownSocket(socket);
    std::string message = "pq: the connection broke during COMMIT (" + cause.Message() + ")";
    if (AwaitSessionEnd(backend)) return Error(std::move(message), ErrCodeCommitUnknown);
    return Error(message + "; its session could not be seen to end, so the outcome is unknown", ErrCodeCommitUnsettled);
  }

  // Connecting, terminating and watching share one time-out.
  // The session is looked for on the server this connection reached: with several hosts the
  // first to answer may be another one by now (a promoted standby), whose session of that
  // number is someone else's.
  bool AwaitSessionEnd(int backend) {
    if (backend <= 0) return false;
    const Clock::time_point deadline = Clock::now() + DatabaseTimeout();
    const ServerAddress server{OrEmpty(PQhost(conn_)), OrEmpty(PQhostaddr(conn_)), OrEmpty(PQport(conn_))};
    auto [conn, err] = ConnectBy(connstring_, deadline, &server);
    if (err) return false;
    PgConn probe(conn, connstring_);
    const std::string pid = std::to_string(backend);
    const char* values[] = {pid.c_str()};
    // Refused without the right to signal it; the wait below then tells.
    (void)probe.Await(
        [&] {
          return PQsendQueryParams(probe.conn_, "SELECT pg_terminate_backend($1::int)", 1, nullptr, values, nullptr,
                                   nullptr, 0);
        },
        false);
    while (Clock::now() < deadline && !WaitsAbandoned()) {
      auto [res, queryErr] = probe.Await(
          [&] {
            return PQsendQueryParams(probe.conn_, "SELECT 1 FROM pg_stat_activity WHERE pid = $1::int", 1, nullptr,
                                     values, nullptr, nullptr, 0);
          },
          false);
      if (queryErr) return false;
      if (PQntuples(res.get()) == 0) return true;
      std::this_thread::sleep_for(WaitSlice());
    }
    return false;
  }

  std::pair<ResultPtr, Error> Run(const std::string& statement, std::span<const Any> args) {
    if (args.empty()) return Await([&] { return PQsendQuery(conn_, statement.c_str()); }, false);
    Plan plan = Resolve(statement, 0);
    if (!plan.numbered.empty()) {
      if (Error err = Await([&] { return SendPrepare(plan); }, true).second) return {nullptr, err};
      Remember(statement, plan.prepared);
    }
    if (Error err = Bind(plan, args)) return {nullptr, err};
    return Await([&] { return SendExecute(plan); }, false);
  }

  // The prepared statement for this text: the cached one, else a new one to prepare, named
  // while the cache has room (fresh: the new names already given out and not cached yet),
  // beyond it the unnamed statement, which the next preparation replaces.
  Plan Resolve(const std::string& statement, std::size_t fresh) const {
    Plan plan;
    if (auto it = cache_.find(statement); it != cache_.end()) {
      plan.prepared = it->second;
      return plan;
    }
    auto [numbered, count] = NumberPlaceholders(statement);
    const std::size_t slot = cache_.size() + fresh;
    plan.prepared = {slot < kPreparedStatementsPerConnection ? "s" + std::to_string(slot + 1) : "", count};
    plan.numbered = std::move(numbered);
    return plan;
  }

  static Error Bind(Plan& plan, std::span<const Any> args) {
    if (plan.prepared.params != static_cast<int>(args.size())) {
      return CannotServeError(Sprintf("sql: expected %d arguments, got %d", plan.prepared.params, args.size()));
    }
    return MakeParams(args, plan.params);
  }

  // Plans every statement before anything is sent, so that refused arguments cost nothing
  // on the server. A text new to the cache is prepared once per transaction.
  Error PlanTransaction(std::span<const Statement> statements, std::vector<Plan>& plans) const {
    std::unordered_map<std::string_view, const Prepared*> fresh;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const Statement& statement = statements[i];
      if (statement.args.empty()) continue;  // runs as it is
      Plan& plan = plans[i];
      if (auto it = fresh.find(statement.text.get()); it != fresh.end()) {
        plan.prepared = *it->second;
      } else {
        plan = Resolve(statement.text, fresh.size());
        if (!plan.numbered.empty() && !plan.prepared.name.empty()) fresh.emplace(statement.text.get(), &plan.prepared);
      }
      if (Error err = Bind(plan, statement.args)) return err;
    }
    return {};
  }

  // Queues the transaction in pipeline mode and steps lists what was queued. False when
  // libpq refused a command.
  bool SendTransaction(std::span<const Statement> statements, const std::vector<Plan>& plans,
                       std::vector<Step>& steps) {
    if (PQenterPipelineMode(conn_) != 1) return false;
    auto queue = [&](int sent, Step step) {
      if (sent == 1) steps.push_back(step);
      return sent == 1;
    };
    if (!queue(SendCommand("BEGIN"), {})) return false;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const std::string& text = statements[i].text;
      const Plan& plan = plans[i];
      if (!plan.numbered.empty() &&
          !queue(SendPrepare(plan), {.preparing = true, .statement = &text, .prepared = &plan.prepared})) {
        return false;
      }
      if (!queue(statements[i].args.empty() ? SendCommand(text.c_str()) : SendExecute(plan), {})) return false;
    }
    return PQpipelineSync(conn_) == 1;
  }

  // Takes the sync's answer and leaves pipeline mode; a connection that cannot is dropped.
  void EndPipeline() {
    auto [raw, err] = NextResult();
    if (err) return;
    if (!raw || PQresultStatus(raw.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn_) != 1) {
      (void)Drop("pq: the pipeline ended out of step");
    }
  }

  // One command of a pipeline without parameters (the extended protocol: one statement).
  int SendCommand(const char* statement) {
    return PQsendQueryParams(conn_, statement, 0, nullptr, nullptr, nullptr, nullptr, 0);
  }

  int SendPrepare(const Plan& plan) {
    return PQsendPrepare(conn_, plan.prepared.name.c_str(), plan.numbered.c_str(), plan.prepared.params, nullptr);
  }

  int SendExecute(const Plan& plan) {
    return PQsendQueryPrepared(conn_, plan.prepared.name.c_str(), plan.prepared.params, plan.params.values.data(),
                               plan.params.lengths.data(), plan.params.formats.data(), 0);
  }

  void Remember(const std::string& statement, const Prepared& prepared) {
    if (!prepared.name.empty()) cache_.emplace(statement, prepared);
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
    if (state != nullptr && ServerReadOnly(state)) readOnlyServer_ = true;
    if (PQstatus(conn_) != CONNECTION_OK) lost_ = true;
    if (state == nullptr || primary == nullptr) {
      std::string message(toolkit::base::Trim(PQerrorMessage(conn_)));
      if (message.empty()) message = Sprintf("pq: unexpected result %s", PQresStatus(status));
      return {nullptr, CannotServeError(std::move(message))};
    }
    const char* severity = PQresultErrorField(res.get(), PG_DIAG_SEVERITY_NONLOCALIZED);
    std::string message = Sprintf("%s: %s (SQLSTATE %s)", severity != nullptr ? severity : "ERROR", primary, state);
    const SqlErrorCode code = preparing || lost_ ? ErrCodeCannotServe : ErrorCodeForSqlState(state);
    return {nullptr, Error(std::move(message), code)};
  }

  PGconn* conn_;
  const std::string connstring_;
  bool lost_ = false;
  // Refused a write as read-only: a standby, or a primary since demoted. Not handed out
  // again, so that the next connection goes to the server that now takes writes; its
  // refusals stay known ones, not a lost connection's unknown outcome.
  bool readOnlyServer_ = false;
  std::unordered_map<std::string, Prepared> cache_;
};

void IgnoreNotice(void*, const char*) {}

// Connects by the deadline, with TCP keep-alives so that a server that vanishes without a
// word is noticed. Settings of the connection string win over these defaults, except the
// encoding: texts go as UTF-8.
std::pair<PGconn*, Error> ConnectBy(const std::string& connstring, Clock::time_point deadline,
                                    const ServerAddress* server) {
  const std::string timeout = std::to_string(std::max<std::int64_t>(2, DatabaseTimeout().count() / 1000));
  // Parameters after dbname, which holds the connection string, override its own.
  std::vector<const char*> keys = {"connect_timeout",  "keepalives", "keepalives_idle", "keepalives_interval",
                                   "keepalives_count", "dbname",     "client_encoding"};
  std::vector<const char*> values = {timeout.c_str(), "1", "30", "10", "3", connstring.c_str(), "UTF8"};
  if (server != nullptr) {
    keys.insert(keys.end(), {"host", "hostaddr", "port", "target_session_attrs"});
    values.insert(values.end(), {server->host.c_str(), server->hostaddr.c_str(), server->port.c_str(), "any"});
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 1);
  if (conn == nullptr) return {nullptr, CannotServeError("pq: out of memory")};
  auto fail = [conn](std::string_view why) {
    std::string message(toolkit::base::Trim(why));
    PQfinish(conn);
    return std::pair<PGconn*, Error>{nullptr, CannotServeError(std::move(message))};
  };
  // Driven step by step rather than by PQconnectdb, so that abandoned waits end it too.
  PostgresPollingStatusType step = PGRES_POLLING_WRITING;
  while (step != PGRES_POLLING_OK) {
    if (step == PGRES_POLLING_FAILED || PQstatus(conn) == CONNECTION_BAD) return fail(PQerrorMessage(conn));
    if (WaitsAbandoned()) return fail("pq: the wait for the server was abandoned");
    if (Clock::now() >= deadline) return fail(Sprintf("pq: no connection within %d ms", DatabaseTimeout().count()));
    const bool read = step == PGRES_POLLING_READING;
    const auto [socket, waitError] = WaitSocket(PQsocket(conn), read, !read, MillisecondsUntil(deadline));
    if (waitError) return fail(waitError.Message());
    if (socket.ready) step = PQconnectPoll(conn);
  }
  if (PQsetnonblocking(conn, 1) != 0) return fail(PQerrorMessage(conn));
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  return {conn, Error()};
}

class PostgresDriver final : public Driver {
 public:
  PoolOptions Options() const override { return PoolOptions{kPostgresMaxConnections}; }

  std::pair<std::unique_ptr<DriverConn>, Error> Connect(const std::string& connstring) override {
    auto [conn, err] = ConnectBy(connstring, Clock::now() + DatabaseTimeout());
    if (err) return {nullptr, err};
    return {std::make_unique<PgConn>(conn, connstring), Error()};
  }
};

}  // namespace

std::shared_ptr<Driver> NewPostgresDriver() { return std::make_shared<PostgresDriver>(); }

}  // namespace toolkit::db::drivers
