#include "app/ingest_rows.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "app/ledger.h"
#include "toolkit/base/format.h"
#include "toolkit/base/text.h"
#include "toolkit/base/timetext.h"
#include "toolkit/db/driver.h"
#include "toolkit/db/wait_limits.h"
#include "toolkit/log/logger.h"

namespace app {

namespace {

using toolkit::base::Any;
using toolkit::base::Error;
using toolkit::db::DBConn;

// The trimmed text after the first ":", or nothing when the line has none.
std::optional<std::string_view> ValuePart(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return toolkit::base::Trim(line.substr(colon + 1));
}

// The request's "data": a view into the decoded body when it is a text, else its text form
// kept in owned.
std::string_view DataText(IngestRequest& request) {
  const project::json::SuperValue data = request.body.ValueByName("data");
  if (data) {
    if (const std::string* text = data.Val()->Get<std::string>()) return *text;
  }
  request.owned = request.body.StringByName("data", "");
  return request.owned;
}

}  // namespace

void ParseReadings(IngestRequest& request, std::int64_t sidOffset) {
  const std::string_view data = DataText(request);
  std::vector<Reading>& readings = request.readings;
  readings.reserve((static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n')) + 1) / 3);
  Reading current;
  int phase = 0;
  for (std::size_t start = 0;;) {
    const std::size_t end = data.find('\n', start);
    const std::string_view line = data.substr(start, end == std::string_view::npos ? end : end - start);
    if (phase == 0) {
      const std::string_view address = toolkit::base::Trim(line.substr(0, line.find(':')));
      const std::uint64_t sum =
          static_cast<std::uint64_t>(sidOffset) + static_cast<std::uint64_t>(toolkit::base::HexToInt(address));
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
}

// The clock is read for every row; the local time text is made again only when its second
// has moved on, which within one request it almost never does.
void Stamp(IngestRequest& request) {
  using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;
  Seconds shown{};
  for (Reading& reading : request.readings) {
    if (!reading.hasValues) continue;
    const std::string fid = toolkit::base::RandKeyString(kFidLength);
    std::copy_n(fid.begin(), kFidLength, reading.fid.begin());
    const Seconds now = std::chrono::floor<std::chrono::seconds>(toolkit::base::Now());
    if (request.times.empty() || now != shown) {
      std::string text = toolkit::base::FormatDateTime(toolkit::base::LocalTm(now));
      if (request.times.empty() || request.times.back() != text) request.times.push_back(std::move(text));
      shown = now;
    }
    reading.time = static_cast<std::uint32_t>(request.times.size() - 1);
    ++request.rows;
  }
}

std::string AcceptedReply(int failed) {
  return failed == 0 ? std::string(R"({"code":0})") : toolkit::base::Sprintf(R"({"code":0,"failed":%d})", failed);
}

// One text for the life of the process, so that each connection prepares it once.
const std::string& DeviceRowInsert() {
  static const std::string insert = toolkit::db::SingleRowInsert(kDeviceTable, kDeviceColumns);
  return insert;
}

void BindRow(std::span<Any, kColumnCount> row, const Reading& reading, const IngestRequest& request) {
  row[kFid] = Any(std::string_view(reading.fid.data(), reading.fid.size()));
  row[kBatchId] = Any(std::string_view(request.id));
  row[kSid] = Any(static_cast<long long>(reading.sid));
  row[kVal1] = Any(reading.val1);
  row[kVal2] = Any(reading.val2);
  row[kTime] = Any(std::string_view(request.times[reading.time]));
}

void AppendRowArgs(std::vector<Any>& args, const IngestRequest& request) {
  for (const Reading& reading : request.readings) {
    if (!reading.hasValues) continue;
    args.resize(args.size() + kColumnCount);
    BindRow(std::span<Any, kColumnCount>(args.end() - kColumnCount, kColumnCount), reading, request);
  }
}

const Reading* FirstRow(const IngestRequest& request) {
  for (const Reading& reading : request.readings) {
    if (reading.hasValues) return &reading;
  }
  return nullptr;
}

// fsid and ftime find the row through the index the schemas give them however large the table
// grows; fid tells it from the device's other readings of that second (and is indexed in
// tables made before).
std::pair<std::string, std::vector<Any>> StoredRowProbe(const IngestRequest& request, const Reading& reading) {
  static const std::string probe =
      "SELECT 1 FROM " + std::string(kDeviceTable) + " WHERE fsid = ? AND ftime = ? AND fid = ?";
  return {probe,
          {Any(static_cast<long long>(reading.sid)), Any(request.times[reading.time]),
           Any(std::string(reading.fid.data(), reading.fid.size()))}};
}

StoreOutcome SettleLostCommit(DBConn& conn, const IngestRequest& witness, const Reading* storedRow,
                              const StoreOutcome& committed, const Error& lost) {
  auto [probe, args] = witness.key ? LedgerProbe(witness) : StoredRowProbe(witness, *storedRow);
  const auto deadline = std::chrono::steady_clock::now() + toolkit::db::DatabaseTimeout();
  for (;;) {
    auto [rows, err] = conn.Query(probe, args);
    if (!err) return rows.empty() ? StoreOutcome{StoreOutcome::End::CannotServe, 0, lost} : committed;
    if (std::chrono::steady_clock::now() >= deadline || toolkit::db::WaitsAbandoned()) {
      return {StoreOutcome::End::CannotServe, 0,
              Error(lost.Message() + "; the outcome is unknown (" + err.Message() + ")",
                    toolkit::db::ErrCodeCommitUnknown)};
    }
    std::this_thread::sleep_for(toolkit::db::WaitSlice());
  }
}

namespace {

// What one attempt of StoreRequestAlone ended with: Refused when a row was refused for its
// own values without savepoints to undo it alone.
struct Attempt {
  bool refusedWhole = false;
  StoreOutcome outcome;
};

Attempt CannotServe(DBConn& conn, Error err) {
  (void)conn.RollBack();  // may fail too when the connection is gone; nothing is kept either way
  return {false, {StoreOutcome::End::CannotServe, 0, std::move(err)}};
}

// The ledger's word on request's key, read inside the attempt's transaction: none when the
// key is not there yet.
std::pair<std::optional<StoreOutcome>, Error> KnownKey(DBConn& conn, const IngestRequest& request) {
  const IdempotencyKey* key = &*request.key;
  auto [entries, err] = LookUpKeys(conn, std::span(&key, 1));
  if (err) return {std::nullopt, std::move(err)};
  if (!entries.front()) return {};
  return {SettledByLedger(*key, *entries.front()), Error()};
}

// The ledger row of request, stored last: its reply counts the rows refused before it. A
// refusal is another instance's row for the key, committed meanwhile (the unique index
// waited for it), which then settles the request.
Attempt StoreLedgerRow(DBConn& conn, const IngestRequest& request, const StoreOutcome& outcome) {
  std::vector<Any> args;
  AppendLedgerRow(args, request, AcceptedReply(request.unparsed + outcome.refused), LedgerNow());
  Error err = conn.Exec(LedgerRowInsert(), args).second;
  if (!err) return {false, outcome};
  if (!err.Is(toolkit::db::ErrCodeData)) return CannotServe(conn, std::move(err));
  (void)conn.RollBack();
  auto [known, lookUpError] = KnownKey(conn, request);
  if (known) return {false, *known};
  return {false, {StoreOutcome::End::CannotServe, 0, lookUpError ? std::move(lookUpError) : std::move(err)}};
}

// One attempt to store the rows in one transaction. With isolate, each row runs inside a
// savepoint, so a row refused for its own values is undone alone and counted. Without it
// the first such refusal abandons the attempt: on some databases a failed statement spoils
// the whole transaction.
Attempt TryStore(DBConn& conn, const IngestRequest& request, bool isolate) {
  const std::string& sql = DeviceRowInsert();
  std::array<Any, kColumnCount> rowArgs;
  if (Error err = conn.Begin()) return {false, {StoreOutcome::End::CannotServe, 0, std::move(err)}};
  if (request.key) {
    auto [known, err] = KnownKey(conn, request);
    if (err) return CannotServe(conn, std::move(err));
    if (known) {
      (void)conn.RollBack();
      return {false, *known};
    }
  }
  auto run = [&conn](const char* statement) { return conn.Exec(statement).second; };
  StoreOutcome outcome;
  const Reading* storedRow = nullptr;  // a row the transaction holds, if any
  for (const Reading& reading : request.readings) {
    if (!reading.hasValues) continue;
    BindRow(rowArgs, reading, request);
    if (isolate) {
      if (Error err = run("SAVEPOINT device_rt_row")) return CannotServe(conn, std::move(err));
    }
    Error err = conn.Exec(sql, rowArgs).second;
    if (!err) {
      if (isolate && (err = run("RELEASE SAVEPOINT device_rt_row"))) return CannotServe(conn, std::move(err));
      if (storedRow == nullptr) storedRow = &reading;
      continue;
    }
    if (!err.Is(toolkit::db::ErrCodeData)) return CannotServe(conn, std::move(err));
    if (!isolate) {
      (void)conn.RollBack();
      return {true, {}};
    }
    toolkit::log::WarnTypef(kLogTypeDB, "err:%s", err.Message());
    ++outcome.refused;
    if (Error undo = run("ROLLBACK TO SAVEPOINT device_rt_row")) return CannotServe(conn, std::move(undo));
    if (Error undo = run("RELEASE SAVEPOINT device_rt_row")) return CannotServe(conn, std::move(undo));
  }
  if (request.key) {
    Attempt ledger = StoreLedgerRow(conn, request, outcome);
    if (ledger.outcome.end != StoreOutcome::End::Committed) return ledger;
  }
  if (Error err = conn.Commit()) {
    // With every row refused and no ledger row nothing was at stake.
    const bool lost = err.Is(toolkit::db::ErrCodeCommitUnknown) || err.Is(toolkit::db::ErrCodeCommitUnsettled);
    if (lost && storedRow == nullptr && !request.key) return {false, outcome};
    if (err.Is(toolkit::db::ErrCodeCommitUnknown)) {
      return {false, SettleLostCommit(conn, request, storedRow, outcome, err)};
    }
    return {false, {StoreOutcome::End::CannotServe, 0, std::move(err)}};
  }
  return {false, outcome};
}

}  // namespace

// Savepoints cost two statements per row, so they are only used again after a plain attempt
// met a refused row. Both attempts bind the same fids and times.
StoreOutcome StoreRequestAlone(DBConn& conn, const IngestRequest& request) {
  Attempt attempt = TryStore(conn, request, false);
  if (attempt.refusedWhole) attempt = TryStore(conn, request, true);
  return attempt.outcome;
}

}  // namespace app
