/*
 * Remembers in a database table which request keys were stored, with the body digest and the reply
 * of each, so that a repeated request is answered rather than stored twice. A storing transaction
 * first looks its key up; an entry found there is turned into the request's outcome, and otherwise
 * the ledger row is inserted in the same transaction as the readings, so both are kept or neither.
 * After a lost COMMIT answer the probe looks for that row. The only state held here is statement
 * texts, each built once on first use.
 */
#include "app/ledger.h"

#include <bit>
#include <chrono>
#include <map>

#include "toolkit/db/driver.h"

namespace app {

namespace {

using toolkit::base::Any;
using toolkit::base::Error;

// Keys are looked up in lists of a power of two, the last key repeated to fill one, so that a
// connection prepares at most these few statement texts however groups come.
constexpr std::size_t kMostKeysAQuery = 256;

// The keys argument must be a power of two from 1 to 256, since it picks the text by its bit
// width: 4 has width 3, so index 2, the text with 1 << 2 = 4 placeholders.
const std::string& LookUpQuery(std::size_t keys) {
  static const std::array<std::string, std::bit_width(kMostKeysAQuery)> queries = [] {
    std::array<std::string, std::bit_width(kMostKeysAQuery)> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::string& text = texts[i];
      text = "SELECT fkey, fscope, fbodyhash, freply FROM " + std::string(kLedgerTable) + " WHERE fkey IN (";
      for (std::size_t k = 0; k < (std::size_t{1} << i); ++k) text += k == 0 ? "?" : ",?";
      text += ")";
    }
    return texts;
  }();
  return queries[std::bit_width(keys) - 1];
}

std::string Text(const toolkit::db::SqlValue& value) {
  const std::string* text = value.Text();
  return text != nullptr ? *text : std::string();
}

}  // namespace

// The result has one entry per key, in the order of keys, empty where the ledger has none. On an
// error the vector itself is empty, so check the error before reading any entry.
std::pair<std::vector<std::optional<LedgerEntry>>, Error> LookUpKeys(toolkit::db::DBConn& conn,
                                                                     std::span<const IdempotencyKey* const> keys) {
  std::vector<std::optional<LedgerEntry>> entries(keys.size());
  // Each pair maps to every position that asked for it, so duplicate keys are all answered from
  // one row. The views point into the caller's keys.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<std::size_t>> wanted;  // key, scope
  for (std::size_t i = 0; i < keys.size(); ++i) wanted[{keys[i]->key, keys[i]->scope}].push_back(i);
  std::vector<Any> args;
  for (std::size_t first = 0; first < keys.size(); first += kMostKeysAQuery) {
    const std::size_t count = std::min(kMostKeysAQuery, keys.size() - first);
    // With 300 keys the first query takes 256 and the second the other 44, padded to 64 by
    // repeating the last one 20 times; repeats in an IN list add no rows.
    const std::size_t padded = std::bit_ceil(count);
    args.clear();
    for (std::size_t k = 0; k < padded; ++k)
      args.emplace_back(std::string_view(keys[first + std::min(k, count - 1)]->key));
    auto [rows, err] = conn.Query(LookUpQuery(padded), args);
    if (err) {
      return {{},
              Error("the idempotency ledger " + std::string(kLedgerTable) + " cannot be read: " + err.Message(),
                    static_cast<toolkit::db::SqlErrorCode>(err.Code()))};
    }
    for (const toolkit::db::Row& row : rows) {
      if (row.size() < 4) continue;
      const std::string key = Text(row[0]);
      const std::string scope = Text(row[1]);
      // The query matches on fkey alone, so rows of the same key under another scope come back too
      // and are dropped here.
      const auto found = wanted.find({key, scope});
      if (found == wanted.end()) continue;
      for (const std::size_t i : found->second) entries[i] = LedgerEntry{Text(row[2]), Text(row[3])};
    }
  }
  return {std::move(entries), Error()};
}

StoreOutcome SettledByLedger(const IdempotencyKey& key, const LedgerEntry& entry) {
  if (entry.bodyDigest != key.bodyDigest) return {StoreOutcome::End::KeyReused};
  return {StoreOutcome::End::Replayed, 0, Error(), entry.reply};
}

std::int64_t LedgerNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// All but the reply and the time are bound as views into request, which must stay unchanged until
// the statement has run.
void AppendLedgerRow(std::vector<Any>& args, const IngestRequest& request, const std::string& reply, std::int64_t now) {
  const IdempotencyKey& key = *request.key;
  args.resize(args.size() + kLedgerColumnCount);
  // Taken after the resize, which may move the arguments already there.
  const std::span<Any, kLedgerColumnCount> row(args.end() - kLedgerColumnCount, kLedgerColumnCount);
  row[kLedgerKey] = Any(std::string_view(key.key));
  row[kLedgerScope] = Any(std::string_view(key.scope));
  row[kLedgerBodyDigest] = Any(std::string_view(key.bodyDigest));
  row[kLedgerBatchId] = Any(std::string_view(request.id));
  row[kLedgerReply] = Any(reply);
  row[kLedgerTime] = Any(static_cast<long long>(now));
}

const std::string& LedgerRowInsert() {
  static const std::string insert = toolkit::db::SingleRowInsert(kLedgerTable, kLedgerColumns);
  return insert;
}

// The batch id is part of the condition because another request may have stored the same key; only
// this request's own row proves that its transaction was committed.
std::pair<std::string, std::vector<Any>> LedgerProbe(const IngestRequest& request) {
  static const std::string probe =
      "SELECT 1 FROM " + std::string(kLedgerTable) + " WHERE fkey = ? AND fscope = ? AND fbatchid = ?";
  const IdempotencyKey& key = *request.key;
  return {probe, {Any(key.key), Any(key.scope), Any(request.id)}};
}

// The native SQLite ledger has no index on ftime (an index more costs each commit a page of
// the log): its rows are appended in time order, so the oldest rowids are swept, those of
// them past the window. Elsewhere the index on ftime finds them.
std::pair<std::int64_t, Error> SweepLedgerBatch(toolkit::db::DBConn& conn, std::int64_t olderThan,
                                                std::int64_t batchRows) {
  const std::string table(kLedgerTable);
  static const std::string byTime = "DELETE FROM " + table + " WHERE (fkey, fscope) IN (SELECT fkey, fscope FROM " +
                                    table + " WHERE ftime < ? LIMIT ?)";
  // The limit applies before the age test: with a limit of 100 and 30 of those rows older than the
  // bound, 30 are deleted and the rest of the table is not examined.
  static const std::string byRowid = "DELETE FROM " + table +
                                     " WHERE rowid IN (SELECT rowid FROM (SELECT rowid, ftime FROM " + table +
                                     " ORDER BY rowid LIMIT ?) WHERE ftime < ?)";
  const Any older(static_cast<long long>(olderThan));
  const Any most(static_cast<long long>(batchRows));
  // The two statements take their arguments in opposite order.
  if (conn.DriverName() == "sqlite3") return conn.ExecSql(byRowid, {most, older});
  return conn.ExecSql(byTime, {older, most});
}

}  // namespace app
