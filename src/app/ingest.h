// HandleDeviceDataPost: the device data ingestion endpoint ("/modbus/data/post", any method).
//
// The JSON body's text member "data" holds lines (split at LF) read in groups of three: an
// address line (hexadecimal before the first ":", the whole line without one) and two value
// lines (the text after the first ":"). Each complete group becomes one row of `device_rt`
// in the datasource "main": fid (24 random characters), fbatchid ("<number>_<YYMMDDhhmmss>",
// one per request; the number is the next of the process's sequence, placed in the instance's
// range, IngestSettings), fsid (sid offset + address, wrapping in 64 bits), fval1 and fval2
// (trimmed), ftime (local "YYYY-MM-DD hh:mm:ss"). Lines of an incomplete last group are
// ignored; a body that is missing or blank, JSON that is not an object, and an object without
// "data" store nothing. A body that is present but not UTF-8 or not JSON (HttpRec's decoding
// faults) stores nothing either and is refused before a database connection is taken.
// The rows go to the datasource's commit groups (commit_groups.h), which store them together
// with other requests' rows; the reply is sent after the commit that holds them. A group the
// database refuses for its own values, and a group whose value line has no ":", is not
// stored and is counted; the others are. Replies (always HTTP 200, compact JSON):
//   {"code":0}                  every complete group stored
//   {"code":0,"failed":N}       N groups not stored for reasons of their own
//   {"code":400}                the body could not be decoded: nothing stored
//   {"code":503}                the database could not serve the request: nothing kept
// A request may carry an Idempotency-Key (idempotency_key.h); its readings are then stored
// once however often it is sent (README.md, "Resending safely"):
//   HTTP 400 {"code":400,"reason":...}  the header is not a key: nothing stored
//   HTTP 409 {"code":409,...}, Retry-After: 1
//                               a request with the key is still being stored here
//   HTTP 422 {"code":422,...}   the key was stored with another body: nothing stored
//   HTTP 200, the first reply   the key was stored with this body: nothing stored again
// A 503 keeps no trace of the key, so a resend is stored afresh.
// A refused body logs the warning "来自<peer>的请求体无法解析,未保存:<fault, quoted>" and
// counts in ingest_bodies_unreadable_total. Every database failure logs the warning
// "err:<error>" of record type "DB". After a code 0 request, one empty line goes to standard
// output when that is a terminal.
// The handler never blocks: it runs on the connection's I/O thread and hands the reply over
// (ReplyLater) from the writer thread once the commit has answered.
// CommitGroupOptions reads "ingest.writers" and "ingest.max-rows-per-commit", IngestSettingsFrom
// "sid-offset" and "service.instance" (README.md, "Application configuration"). Writers are
// held to the connections the driver keeps (toolkit::db::MaxOpenConnections): one on SQLite.
// Thread safety: requests may be handled concurrently from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "app/commit_groups.h"
#include "app/idempotency_key.h"
#include "project/http/reply_later.h"
#include "project/http/request.h"
#include "project/http/response_writer.h"
#include "project/json/super_value.h"

namespace app {

// The endpoint's path, which the token guards ("http.auth-token"), and the datasource it
// stores into.
inline constexpr std::string_view kIngestPath = "/modbus/data/post";
inline constexpr std::string_view kIngestDatasource = "main";

// What the endpoint reads from the application configuration: the sid offset added to every
// row's address, and the base of the instance's batch numbers (instance k of several numbers
// its batches from k * 10^15 + 1; a single instance, 0, numbers them 1, 2, 3, ...). The
// batch id stays "<number>_<YYMMDDhhmmss>" (at most 33 characters).
struct IngestSettings {
  std::int64_t sidOffset = 0;
  std::uint64_t batchBase = 0;
};
inline constexpr std::int64_t kMaxInstance = 18'446;  // the last range that fits in 64 bits
// Errors: "service.instance must be a whole number from 0 to 18446" when it is not; the
// service does not start then.
std::pair<IngestSettings, toolkit::base::Error> IngestSettingsFrom(const project::json::SuperValue& config);

// What the handler works with; all of it outlives serving.
struct IngestEndpoint {
  CommitGroups& groups;
  KeysInFlight& keysInFlight;
  IngestSettings settings;
};

void HandleDeviceDataPost(IngestEndpoint& endpoint, project::http::ResponseWriter& w, const project::http::Request& r,
                          project::http::ReplyLater reply);

// The writers' options for kIngestDatasource, whose driver is driverName ("sqlite3", ...).
CommitGroups::Options CommitGroupOptions(const project::json::SuperValue& config, const std::string& driverName);

}  // namespace app
