#include "app/ingest.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/service_metrics.h"
#include "project/http/http_rec.h"
#include "toolkit/base/format.h"
#include "toolkit/base/platform.h"
#include "toolkit/base/stdio.h"
#include "toolkit/base/text.h"
#include "toolkit/base/timetext.h"
#include "toolkit/db/sql.h"
#include "toolkit/log/logger.h"

namespace app {

namespace {

using toolkit::base::Error;

// Measured with 16 collectors on two cores and PostgreSQL with fsync: two writers stored the
// most rows, each commit's wait for the disk overlapping the other's; more writers made
// smaller groups and spent the cores on commits. One writer per core is the default.
std::int64_t DefaultServerWriters() { return std::max(2, toolkit::base::UsableCores()); }
constexpr std::int64_t kDefaultMaxRowsPerCommit = 1000;
constexpr std::int64_t kMaxWriters = 64;

// The empty line per code 0 request shows activity to someone watching a terminal. Under a
// service manager standard output is the journal, where each would be an empty entry that
// counts against the rate limit that then drops real log lines.
bool StdoutIsTerminal() {
  static const bool terminal = toolkit::base::IsTerminal(1);
  return terminal;
}

// A request handed to a writer: its record, which writes the reply once the writer is done,
// and the reply its connection waits for.
struct Answering {
  Answering(project::http::ResponseWriter& w, const project::http::Request& r, project::http::ReplyLater later)
      : rec(&w, &r), reply(std::move(later)) {}
  project::http::HttpRec rec;
  project::http::ReplyLater reply;
};

// A refusal of a request for its Idempotency-Key, with the HTTP status as its code.
void RefuseForKey(project::http::HttpRec& rec, int status, std::string_view reason) {
  rec.RespW->WriteHeader(status);
  rec.ResponseJSONValues("code", status, "reason", std::string(reason));
}

// Answers a request whose rows the writer has dealt with.
void Answer(project::http::HttpRec& rec, const IngestRequest& request, const StoreOutcome& outcome) {
  const Metrics& metrics = ServiceMetrics();
  switch (outcome.end) {
    case StoreOutcome::End::CannotServe:
      metrics.dbErrors.At(Metrics::kDBUnavailable).Add();
      toolkit::log::WarnTypef(kLogTypeDB, "err:%s", outcome.err.Message());
      rec.ResponseJSONValues("code", 503);
      return;
    case StoreOutcome::End::Replayed:
      metrics.idempotentReplays.Add();
      rec.ResponseJSONValues(outcome.reply);
      return;
    case StoreOutcome::End::KeyReused:
      metrics.idempotencyMismatches.Add();
      toolkit::log::Warnf("ingest: %s: Idempotency-Key %q was stored before with another body, nothing stored",
                          rec.ReqR->RemoteAddr, request.key->key);
      return RefuseForKey(rec, 422, "this Idempotency-Key was used before with another body");
    case StoreOutcome::End::Spooled:
      // Counted as stored once forwarded.
      metrics.groupsFailed.Add(static_cast<std::uint64_t>(request.unparsed));
      if (StdoutIsTerminal()) toolkit::base::WriteStdout("\n");
      rec.ResponseJSONValues(AcceptedReply(request.unparsed));
      return;
    case StoreOutcome::End::Committed:
      break;
  }
  metrics.dbErrors.At(Metrics::kDBStatement).Add(static_cast<std::uint64_t>(outcome.refused));
  metrics.readingsStored.Add(request.rows - static_cast<std::size_t>(outcome.refused));
  const int failed = request.unparsed + outcome.refused;
  metrics.groupsFailed.Add(static_cast<std::uint64_t>(failed));
  if (StdoutIsTerminal()) toolkit::base::WriteStdout("\n");
  rec.ResponseJSONValues(AcceptedReply(failed));
}

// The request's Idempotency-Key, claimed for it; none without one. Refuses the request (and
// gives false) when the header is not a key or the key is in flight.
std::pair<std::optional<IdempotencyKey>, bool> ClaimKey(KeysInFlight& keysInFlight, project::http::HttpRec& rec,
                                                        const project::http::Request& r) {
  ParsedKey parsed = ParseIdempotencyKey(r.Headers);
  if (!parsed.fault.empty()) {
    RefuseForKey(rec, 400, parsed.fault);
    return {std::nullopt, false};
  }
  if (!parsed.key) return {std::nullopt, true};
  IdempotencyKey key{r.ClientSubject, std::move(*parsed.key), BodyDigest(r.Body)};
  if (!keysInFlight.Claim(key)) {
    ServiceMetrics().idempotencyConflicts.Add();
    rec.RespW->Header().Set("Retry-After", "1");
    RefuseForKey(rec, 409, "a request with this Idempotency-Key is still being stored");
    return {std::nullopt, false};
  }
  return {std::move(key), true};
}

}  // namespace

std::pair<IngestSettings, Error> IngestSettingsFrom(const project::json::SuperValue& config) {
  constexpr std::uint64_t kInstanceRange = 1'000'000'000'000'000;  // 10^15 batches an instance
  const std::int64_t instance = config.IntByPath("service.instance", 0);
  if (instance < 0 || instance > kMaxInstance)
    return {{}, Error(toolkit::base::Sprintf("service.instance must be a whole number from 0 to %d", kMaxInstance))};
  return {{config.IntByPath("sid-offset", 0), static_cast<std::uint64_t>(instance) * kInstanceRange}, Error()};
}

void HandleDeviceDataPost(IngestEndpoint& endpoint, project::http::ResponseWriter& w, const project::http::Request& r,
                          project::http::ReplyLater reply) {
  // Shared with the writer's completion, which a std::function copies; the reply moves only.
  auto answering = std::make_shared<Answering>(w, r, std::move(reply));
  project::http::HttpRec& rec = answering->rec;
  auto [key, claimed] = ClaimKey(endpoint.keysInFlight, rec, r);
  if (!claimed) return answering->reply.Send();
  auto release = [&endpoint, key = key] {
    if (key) endpoint.keysInFlight.Release(*key);
  };
  // Decided before the rows go to a writer: a body that cannot be read says nothing of the
  // database. Quoted, because the fault shows bytes of the body.
  if (Error fault = rec.DecodeRequestBodyAsJSON()) {
    release();
    ServiceMetrics().bodiesUnreadable.Add();
    toolkit::log::Warnf("来自%s的请求体无法解析,未保存:%q", r.RemoteAddr, fault.Message());
    rec.ResponseJSONValues("code", 400);
    answering->reply.Send();
    return;
  }
  auto request = std::make_unique<IngestRequest>();
  request->body = rec.Req;
  request->id = toolkit::base::Sprintf("%d_%s", endpoint.settings.batchBase + toolkit::base::NewObjectDNA64(),
                                       toolkit::base::NowIDString());
  request->key = std::move(key);
  ParseReadings(*request, endpoint.settings.sidOffset);
  for (std::size_t i = 0; i < request->readings.size(); ++i) {
    if (request->readings[i].hasValues) continue;
    toolkit::log::Warnf("第%d组数据缺少\":\",未保存", static_cast<int>(i + 1));
    ++request->unparsed;
  }
  Stamp(*request);

  const IngestRequest& rows = *request;
  endpoint.groups.Submit(std::move(request), [&rows, answering, release](const StoreOutcome& outcome) {
    release();  // settled: a resend finds the key in the ledger, or nothing of it
    Answer(answering->rec, rows, outcome);
    answering->reply.Send();
  });
}

// A writer beyond the driver's connections would hold its group while it waits for one
// (SQLite keeps one: one writer), a group that a writer with a connection could have taken.
CommitGroups::Options CommitGroupOptions(const project::json::SuperValue& config, const std::string& driverName) {
  const int connections = toolkit::db::MaxOpenConnections(driverName);
  const std::int64_t mostWriters = connections > 0 ? std::min<std::int64_t>(connections, kMaxWriters) : kMaxWriters;
  const std::int64_t writers = config.IntByPath("ingest.writers", DefaultServerWriters());
  const std::int64_t maxRows = config.IntByPath("ingest.max-rows-per-commit", kDefaultMaxRowsPerCommit);
  return {std::string(kIngestDatasource), static_cast<int>(std::clamp<std::int64_t>(writers, 1, mostWriters)),
          static_cast<std::size_t>(std::clamp<std::int64_t>(maxRows, 1, 100'000))};
}

}  // namespace app
