// The idempotency ledger: a row per stored request that carried an Idempotency-Key, written in
// the transaction of its readings, so that the key is in the database exactly when they are.
// A row holds the key, its scope, the digest of the body, the batch id, the reply the request
// got and when (seconds since 1970). (fkey, fscope) is unique: across instances the index
// decides which of two requests with one key is stored.
// LookUpKeys reads the rows of keys; SettledByLedger turns a row into the outcome of a request
// that carries its key: the first reply again, or KeyReused for another body. SweepLedger
// deletes rows older than a time in small batches.
// Errors: the database's, with codes as sql.h gives them; LookUpKeys names the table in its
// error, since a database made before the ledger lacks it.
// Thread safety: plain functions on the caller's connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ingest_rows.h"
#include "toolkit/db/dbconn.h"

namespace app {

inline constexpr std::string_view kLedgerTable = "ingest_idempotency_keys";
enum LedgerColumn : std::size_t {
  kLedgerKey,
  kLedgerScope,
  kLedgerBodyDigest,
  kLedgerBatchId,
  kLedgerReply,
  kLedgerTime,
  kLedgerColumnCount
};
inline constexpr std::array<std::string_view, kLedgerColumnCount> kLedgerColumns = {"fkey",     "fscope", "fbodyhash",
                                                                                    "fbatchid", "freply", "ftime"};

struct LedgerEntry {
  std::string bodyDigest;
  std::string reply;
};

// The entry of each of keys, in their order; none for a key not in the ledger.
std::pair<std::vector<std::optional<LedgerEntry>>, toolkit::base::Error> LookUpKeys(
    toolkit::db::DBConn& conn, std::span<const IdempotencyKey* const> keys);

// Replayed with the entry's reply when key came with the same body, else KeyReused.
StoreOutcome SettledByLedger(const IdempotencyKey& key, const LedgerEntry& entry);

// Seconds since 1970, the ledger's time.
std::int64_t LedgerNow();
// Appends the ledger row of request (which has a key), answered reply, to args.
void AppendLedgerRow(std::vector<toolkit::base::Any>& args, const IngestRequest& request, const std::string& reply,
                     std::int64_t now);
// The INSERT of one ledger row with placeholders.
const std::string& LedgerRowInsert();
// A query that finds request's ledger row (batch id included): whether its transaction was kept.
std::pair<std::string, std::vector<toolkit::base::Any>> LedgerProbe(const IngestRequest& request);

// Deletes at most batchRows ledger rows older than olderThan (LedgerNow's scale); gives how
// many went. On native SQLite only the oldest batchRows rows are looked at: a batch deletes
// fewer when some of them are not old yet.
std::pair<std::int64_t, toolkit::base::Error> SweepLedgerBatch(toolkit::db::DBConn& conn, std::int64_t olderThan,
                                                               std::int64_t batchRows);

}  // namespace app
