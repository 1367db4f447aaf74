#include "app/ingest.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "project/db/dao_helper.h"
#include "project/http/http_rec.h"
#include "project/metrics/service_metrics.h"
#include "toolkit/base/format.h"
#include "toolkit/base/stdio.h"
#include "toolkit/base/text.h"
#include "toolkit/base/timetext.h"
#include "toolkit/db/insert_builder.h"
#include "toolkit/db/wait_limits.h"
#include "toolkit/log/logger.h"

namespace app {

namespace {

using project::json::SuperValue;
using toolkit::base::Any;
using toolkit::base::Error;
using toolkit::db::DBConn;

constexpr std::string_view kDeviceTable = "device_rt";
constexpr std::string_view kDatasource = "main";
constexpr std::string_view kLogTypeDB = "DB";
constexpr int kFidLength = 24;

enum Column : std::size_t { kFid, kBatchId, kSid, kVal1, kVal2, kTime, kColumnCount };
constexpr std::array<std::string_view, kColumnCount> kColumnNames = {"fid", "fbatchid", "fsid",
                                                                     "fval1", "fval2", "ftime"};

// The row INSERT with placeholders, and the argument position of every column. Made once
// from the INSERT builder, so the statement text never changes and each connection
// prepares it once.
struct InsertPlan {
  std::string sql;
  std::array<std::size_t, kColumnCount> slot{};
};

const InsertPlan& DeviceRowPlan() {
  static const InsertPlan plan = [] {
    toolkit::db::RecUpdateUpbuilder builder = toolkit::db::NewRecUpdateUpbuilder();
    builder.Uptablename = kDeviceTable;
    builder.KeyFields = "fid";
    // Each column's value is its own index, so the bound list tells where each column went.
    for (std::size_t c = 0; c < kColumnCount; ++c) {
      builder.SetValue(std::string(kColumnNames[c]), Any(static_cast<long long>(c)));
    }
    toolkit::db::InsertStatement statement = builder.BuildInsertParams(kDeviceTable);
    InsertPlan made{std::move(statement.sql), {}};
    for (std::size_t position = 0; position < statement.args.size(); ++position) {
      std::int64_t column = 0;
      statement.args[position].AsInt64(column);
      made.slot[static_cast<std::size_t>(column)] = position;
    }
    return made;
  }();
  return plan;
}

// One group of three lines; the values are views into the request's data. A reading with
// values also carries what its row takes besides: its fid, and its time as an index into
// the request's distinct times. Both are drawn before the transaction begins (Stamp), so the
// connection is held only for the statements, and kept without allocations of their own: a
// large request has a reading per three lines.
struct Reading {
  std::int64_t sid = 0;
  std::string_view val1;
  std::string_view val2;
  std::array<char, kFidLength> fid{};
  std::uint32_t time = 0;
  bool hasValues = true;  // false when a value line has no ":"
};

// The trimmed text after the first ":", or nothing when the line has none.
std::optional<std::string_view> ValuePart(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return toolkit::base::Trim(line.substr(colon + 1));
}

std::vector<Reading> ParseReadings(std::string_view data, std::int64_t sidOffset) {
  std::vector<Reading> readings;
  readings.reserve((static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n')) + 1) / 3);
  Reading current;
  int phase = 0;
  for (std::size_t start = 0;;) {
    const std::size_t end = data.find('\n', start);
    const std::string_view line = data.substr(start, end == std::string_view::npos ? end : end - start);
    if (phase == 0) {
      const std::string_view address = toolkit::base::Trim(line.substr(0, line.find(':')));
      const std::uint64_t sum = static_cast<std::uint64_t>(sidOffset) +
                                static_cast<std::uint64_t>(toolkit::base::HexToInt(address));
      current = Reading{static_cast<std::int64_t>(sum)};
    } else {
      const std::optional<std::string_view> value = ValuePart(line);
      if (!value) current.hasValues = false;
      (phase == 1 ? current.val1 : current.val2) = value.value_or(std::string_view());
      if (phase == 2) readings.push_back(current);
    }
    phase = (phase + 1) % 3;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return readings;
}

// The request's "data": a view into the decoded body when it is a text, else its text form
// kept in `owned`.
std::string_view DataText(const SuperValue& body, std::string& owned) {
  const SuperValue data = body.ValueByName("data");
  if (data) {
    if (const std::string* text = data.Val()->Get<std::string>()) return *text;
  }
  owned = body.StringByName("data", "");
  return owned;
}

// What one request stores: the rows of its readings with values, under one batch id.
struct Batch {
  std::string id;
  std::vector<Reading> readings;
  std::vector<std::string> times;  // distinct, in the order drawn
  std::size_t rows = 0;
};

// Draws the fid and the time of every reading with values.
void Stamp(Batch& batch) {
  for (Reading& reading : batch.readings) {
    if (!reading.hasValues) continue;
    const std::string fid = toolkit::base::RandKeyString(kFidLength);
    std::copy_n(fid.begin(), kFidLength, reading.fid.begin());
    std::string now = toolkit::base::NowString();
    if (batch.times.empty() || batch.times.back() != now) batch.times.push_back(std::move(now));
    reading.time = static_cast<std::uint32_t>(batch.times.size() - 1);
    ++batch.rows;
  }
}

// The bound values of one row, in the plan's column order.
using RowArgs = std::array<Any, kColumnCount>;

// The arguments of reading's row; the batch id, the same in every row, is set by the caller.
void BindRow(RowArgs& args, const Reading& reading, const Batch& batch) {
  const InsertPlan& plan = DeviceRowPlan();
  args[plan.slot[kFid]] = Any(std::string_view(reading.fid.data(), reading.fid.size()));
  args[plan.slot[kSid]] = Any(static_cast<long long>(reading.sid));
  args[plan.slot[kVal1]] = Any(reading.val1);
  args[plan.slot[kVal2]] = Any(reading.val2);
  args[plan.slot[kTime]] = Any(std::string_view(batch.times[reading.time]));
}

struct StoreOutcome {
  enum class End { Committed, Refused, CannotServe };
  End end = End::Committed;
  int refused = 0;  // rows not stored for their own values
  Error err;        // why the database could not serve
};

// The answer to COMMIT was lost. A transaction's rows are all there or none is, so the
// fid of one row that was in it tells which; looked up again while the database cannot
// answer, until the time-out.
StoreOutcome SettleLostCommit(DBConn& conn, const Reading* storedRow, StoreOutcome committed, const Error& lost) {
  if (storedRow == nullptr) return committed;  // every row was refused: nothing to tell
  const std::string fid(storedRow->fid.data(), storedRow->fid.size());
  const auto deadline = std::chrono::steady_clock::now() + toolkit::db::DatabaseTimeout();
  for (;;) {
    auto [rows, err] = conn.Query("SELECT 1 FROM " + std::string(kDeviceTable) + " WHERE fid = ?", {Any(fid)});
    if (!err) return rows.empty() ? StoreOutcome{StoreOutcome::End::CannotServe, 0, lost} : committed;
    if (std::chrono::steady_clock::now() >= deadline || toolkit::db::WaitsAbandoned()) {
      return {StoreOutcome::End::CannotServe, 0,
              Error(lost.Message() + "; the outcome is unknown (" + err.Message() + ")", lost.Code())};
    }
    std::this_thread::sleep_for(toolkit::db::WaitSlice());
  }
}

StoreOutcome CannotServe(DBConn& conn, Error err) {
  (void)conn.RollBack();  // may fail too when the connection is gone; nothing is kept either way
  return {StoreOutcome::End::CannotServe, 0, std::move(err)};
}

// One attempt to store the rows in one transaction. With isolate, each row runs inside a
// savepoint, so a row refused for its own values is undone alone and counted. Without it
// the first such refusal abandons the attempt (End::Refused): on some databases a failed
// statement spoils the whole transaction.
StoreOutcome TryStore(DBConn& conn, const Batch& batch, bool isolate) {
  const std::string& sql = DeviceRowPlan().sql;
  if (Error err = conn.Begin()) return {StoreOutcome::End::CannotServe, 0, std::move(err)};
  auto run = [&conn](const char* statement) { return conn.Exec(statement).second; };
  StoreOutcome outcome;
  const Reading* storedRow = nullptr;  // a row the transaction holds, if any
  RowArgs args;
  args[DeviceRowPlan().slot[kBatchId]] = Any(batch.id);
  for (const Reading& reading : batch.readings) {
    if (!reading.hasValues) continue;
    BindRow(args, reading, batch);
    if (isolate) {
      if (Error err = run("SAVEPOINT device_rt_row")) return CannotServe(conn, std::move(err));
    }
    Error err = conn.Exec(sql, args).second;
    if (!err) {
      if (isolate && (err = run("RELEASE SAVEPOINT device_rt_row"))) return CannotServe(conn, std::move(err));
      if (storedRow == nullptr) storedRow = &reading;
      continue;
    }
    if (err.Code() != toolkit::db::ErrCodeData) return CannotServe(conn, std::move(err));
    if (!isolate) {
      (void)conn.RollBack();
      return {StoreOutcome::End::Refused, 0, Error()};
    }
    toolkit::log::WarnTypef(kLogTypeDB, "err:%s", err.Message());
    ++outcome.refused;
    if (Error undo = run("ROLLBACK TO SAVEPOINT device_rt_row")) return CannotServe(conn, std::move(undo));
    if (Error undo = run("RELEASE SAVEPOINT device_rt_row")) return CannotServe(conn, std::move(undo));
  }
  if (Error err = conn.Commit()) {
    if (err.Code() == toolkit::db::ErrCodeCommitUnknown) return SettleLostCommit(conn, storedRow, outcome, err);
    return {StoreOutcome::End::CannotServe, 0, std::move(err)};
  }
  return outcome;
}

// Stores every row that can be stored, or nothing. Savepoints cost two statements per row,
// so they are only used again after a plain attempt met a refused row. Both attempts bind
// the same fids and times.
StoreOutcome StoreRows(DBConn& conn, const Batch& batch) {
  StoreOutcome outcome = TryStore(conn, batch, false);
  if (outcome.end != StoreOutcome::End::Refused) return outcome;
  return TryStore(conn, batch, true);
}

// The empty line per code 0 request shows activity to someone watching a terminal. Under a
// service manager standard output is the journal, where each would be an empty entry that
// counts against the rate limit that then drops real log lines.
bool StdoutIsTerminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

}  // namespace

void HandleDeviceDataPost(std::int64_t sidOffset, project::http::ResponseWriter& w,
                          const project::http::Request& r) {
  const project::metrics::Service& metrics = project::metrics::ServiceMetrics();
  project::http::HttpRec rec = project::http::NewHttpRec(w, r);
  // Decided before a connection is taken: a body that cannot be read says nothing of the
  // database. Quoted, because the fault shows bytes of the body.
  if (Error fault = rec.DecodeRequestBodyAsJSON()) {
    metrics.bodiesUnreadable.Add();
    toolkit::log::Warnf("来自%s的请求体无法解析,未保存:%q", r.RemoteAddr, fault.Message());
    rec.ResponseJSONValues("code", 400);
    return;
  }
  Batch batch;
  batch.id = toolkit::base::Sprintf("%d_%s", toolkit::base::NewObjectDNA64(), toolkit::base::NowIDString());

  project::db::DAOHelper dao = project::db::NewDAOHelper(std::string(kDatasource));
  if (Error err = dao.PrepareDBConn()) {
    metrics.dbErrors.At(project::metrics::Service::kDBUnavailable).Add();
    toolkit::log::WarnTypef(kLogTypeDB, "err:%s", err.Message());
    rec.ResponseJSONValues("code", 503);
    return;
  }

  std::string owned;
  batch.readings = ParseReadings(DataText(rec.Req, owned), sidOffset);
  int failed = 0;
  for (std::size_t i = 0; i < batch.readings.size(); ++i) {
    if (batch.readings[i].hasValues) continue;
    toolkit::log::Warnf("第%d组数据缺少\":\",未保存", static_cast<int>(i + 1));
    ++failed;
  }
  Stamp(batch);
  if (batch.rows > 0) {
    const StoreOutcome outcome = StoreRows(*dao.Conn, batch);
    if (outcome.end == StoreOutcome::End::CannotServe) {
      metrics.dbErrors.At(project::metrics::Service::kDBUnavailable).Add();
      toolkit::log::WarnTypef(kLogTypeDB, "err:%s", outcome.err.Message());
      rec.ResponseJSONValues("code", 503);
      return;
    }
    metrics.dbErrors.At(project::metrics::Service::kDBStatement).Add(static_cast<std::uint64_t>(outcome.refused));
    metrics.readingsStored.Add(batch.rows - static_cast<std::size_t>(outcome.refused));
    failed += outcome.refused;
  }
  metrics.groupsFailed.Add(static_cast<std::uint64_t>(failed));

  if (StdoutIsTerminal()) toolkit::base::WriteStdout("\n");
  if (failed == 0) {
    rec.ResponseJSONValues("code", 0);
  } else {
    rec.ResponseJSONValues("code", 0, "failed", failed);
  }
  // dao's destructor releases the connection after the reply.
}

}  // namespace app
