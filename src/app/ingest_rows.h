// The rows of one ingestion request, and how they are stored.
//
// ParseReadings reads the request's "data" lines in groups of three (address, value, value);
// Stamp draws each reading's fid and time before any database work, so that a request stored
// again (alone, after its commit group was refused) binds the same values. kDeviceColumns
// are the columns of a row in argument order, for every way rows are stored: a commit
// group's DB::InsertRows and DeviceRowInsert, the single-row INSERT of a request alone.
// StoreRequestAlone is the path of one request in a transaction of its own: a row the
// database refuses for its own values is undone alone (savepoints) and counted, the others
// are kept; a request with an Idempotency-Key is settled from the ledger (ledger.h) when its
// key is there, and otherwise stores its ledger row with its readings. SettleLostCommit finds
// out from the data whether a transaction whose COMMIT answer was lost holds its rows.
// AcceptedReply is the reply to a request whose readings were stored, the same text for the
// request and for the ledger that replays it.
// Errors: as StoreOutcome says; nothing throws but allocation.
// Thread safety: a request belongs to one thread at a time; the rest may be called from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/idempotency_key.h"
#include "project/json/super_value.h"
#include "toolkit/base/any.h"
#include "toolkit/base/error.h"
#include "toolkit/db/dbconn.h"

namespace app {

inline constexpr std::string_view kDeviceTable = "device_rt";
inline constexpr std::string_view kLogTypeDB = "DB";
inline constexpr int kFidLength = 24;

enum Column : std::size_t { kFid, kBatchId, kSid, kVal1, kVal2, kTime, kColumnCount };
inline constexpr std::array<std::string_view, kColumnCount> kDeviceColumns = {"fid",   "fbatchid", "fsid",
                                                                              "fval1", "fval2",    "ftime"};

// One group of three lines; the values are views into the request's data. A reading with
// values also carries its fid, and its time as an index into the request's distinct times,
// kept without allocations of their own: a large request has a reading per three lines.
struct Reading {
  std::int64_t sid = 0;
  std::string_view val1;
  std::string_view val2;
  std::array<char, kFidLength> fid{};
  std::uint32_t time = 0;
  bool hasValues = true;  // false when a value line has no ":"
};

// What one request stores: the rows of its readings with values, under one batch id. Not
// movable: the readings view into body (or owned), which must stay where they are.
struct IngestRequest {
  IngestRequest() = default;
  IngestRequest(const IngestRequest&) = delete;
  IngestRequest& operator=(const IngestRequest&) = delete;

  project::json::SuperValue body;  // the decoded body, which "data" views into
  std::string owned;               // "data" in text form when it was not a text
  std::string id;                  // the batch id
  std::vector<Reading> readings;
  std::vector<std::string> times;  // distinct, in the order drawn
  std::size_t rows = 0;            // readings with values
  int unparsed = 0;                // readings without values: not stored, counted as failed
  std::optional<IdempotencyKey> key;
  std::int64_t spoolSeq = 0;    // a request forwarded from the spool (spool.h): its place there
  std::int64_t spoolBytes = 0;  // and the bytes it counted for
  bool mayBeStored = false;     // forwarded: a lost commit may hold its rows already
};

// The request's readings from its decoded body (body set); fills owned when "data" is not a text.
void ParseReadings(IngestRequest& request, std::int64_t sidOffset);
// Draws the fid and the time of every reading with values, and counts the rows.
void Stamp(IngestRequest& request);

// {"code":0} when every group was stored, else {"code":0,"failed":N}.
std::string AcceptedReply(int failed);

// The INSERT of one row of kDeviceColumns with placeholders.
const std::string& DeviceRowInsert();

// The kColumnCount arguments of reading's row of request, in kDeviceColumns' order, into
// row. The values view into the request.
void BindRow(std::span<toolkit::base::Any, kColumnCount> row, const Reading& reading, const IngestRequest& request);
// Appends the arguments of every row of request to args, row by row.
void AppendRowArgs(std::vector<toolkit::base::Any>& args, const IngestRequest& request);
// The reading of the first row of request, or null when it has none.
const Reading* FirstRow(const IngestRequest& request);

// Committed: the rows are stored; Spooled: they are kept in the spool (spool.h), to be stored
// once the database serves again; Replayed and KeyReused: nothing was stored, the request's
// Idempotency-Key was in the ledger (or the spool) already, with the same body (reply is the
// first one's) or another.
struct StoreOutcome {
  enum class End { Committed, CannotServe, Replayed, KeyReused, Spooled };
  End end = End::Committed;
  int refused = 0;           // rows not stored for their own values
  toolkit::base::Error err;  // why the database could not serve
  std::string reply;         // Replayed: the reply the key's first request got
};

// Stores every row of request that can be stored, in one transaction, or nothing. Binds one
// row at a time, so that a request of any size holds the arguments of one row only.
StoreOutcome StoreRequestAlone(toolkit::db::DBConn& conn, const IngestRequest& request);

// A query that finds the row of reading, of request, in kDeviceTable.
std::pair<std::string, std::vector<toolkit::base::Any>> StoredRowProbe(const IngestRequest& request,
                                                                       const Reading& reading);

// The answer to COMMIT was lost (lost: ErrCodeCommitUnknown). A transaction's rows are all
// there or none is, so one row that was in it tells which: the ledger row of witness, a
// request of the transaction, when it has a key, else storedRow (a row of witness the
// transaction held, found by its device, time and fid); looked up again while the database cannot answer, until the time-out.
// committed is the outcome when the rows are there.
StoreOutcome SettleLostCommit(toolkit::db::DBConn& conn, const IngestRequest& witness, const Reading* storedRow,
                              const StoreOutcome& committed, const toolkit::base::Error& lost);

}  // namespace app
