/*
 * Posts numbered requests, remembers the reply code of each, and compares these codes with the
 * rows in the database. MarkedRequests hands out the ids and guards its maps with a mutex,
 * MarkedLoad drives it from several threads until stopped, and TallyStored compares both sides
 * once the load is over.
 */
#include "e2e/marked_requests.h"

#include <chrono>
#include <memory>

#include "e2e/ingest_service.h"

namespace e2e {

namespace {

constexpr std::size_t kFaultsShown = 5;

void Note(StoredTally& tally, int id, int code, std::int64_t rows) {
  if (tally.faults.size() < kFaultsShown) {
    tally.faults.push_back("request " + std::to_string(id) + " answered " + std::to_string(code) + " has " +
                           std::to_string(rows) + " rows");
  }
}

}  // namespace

int ReplyCode(const std::optional<test::HttpResponse>& reply) {
  if (!reply || reply->status != 200) return -1;
  if (reply->body == R"({"code":0})") return 0;
  if (reply->body == R"({"code":503})") return 503;
  return -1;
}

std::optional<test::HttpResponse> MarkedRequests::Post(test::HttpClient& client) {
  // The atomic increment gives concurrent clients different ids, hence different markers.
  const int id = nextId_++;
  const std::string r = "r" + std::to_string(id);
  std::string data;
  for (int i = 1; i <= readings_; ++i) data += std::to_string(i) + ":a\nt:" + r + "\nh:" + std::to_string(i) + "\n";
  auto reply = client.Do("POST", kIngestPath, DataBody(data));
  const int code = ReplyCode(reply);
  // Locked only after the reply, so that clients can wait for the service in parallel. Both maps
  // change under one lock and so agree.
  std::lock_guard lock(mu_);
  codes_[id] = code;
  ++counts_[code];
  return reply;
}

int MarkedRequests::Count(int code) {
  std::lock_guard lock(mu_);
  return counts_[code];
}

std::map<int, int> MarkedRequests::Codes() {
  std::lock_guard lock(mu_);
  return codes_;
}

MarkedLoad::MarkedLoad(MarkedRequests& requests, std::uint16_t port, int clients) {
  for (int c = 0; c < clients; ++c) {
    clients_.emplace_back([this, &requests, port] {
      auto client = std::make_unique<test::HttpClient>(port);
      while (!stop_) {
        // Any reply, a 503 included, keeps the client and leads straight to the next request.
        if (requests.Post(*client)) continue;
        if (stop_) break;
        // A service that is gone refuses at once: no request a millisecond.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client = std::make_unique<test::HttpClient>(port);
      }
    });
  }
}

void MarkedLoad::Stop() {
  stop_ = true;
  for (std::thread& client : clients_) client.join();
  // Cleared so that the destructor may call Stop again after an explicit call.
  clients_.clear();
}

// Call it with no Post under way: a request already stored but not yet recorded would count among
// the strangers.
StoredTally TallyStored(toolkit::db::DB& db, MarkedRequests& requests) {
  const std::int64_t all = requests.Readings();
  StoredTally tally;
  auto [rows, err] = db.Query("SELECT fval1, count(*) FROM device_rt WHERE fval1 LIKE 'r%' GROUP BY fval1");
  if (err) {
    tally.queryError = err.Message();
    return tally;
  }
  std::map<std::string, std::int64_t> rowsPerRequest;
  for (const auto& row : rows) row[1].AsInt64(rowsPerRequest[*row[0].Text()]);
  for (const auto& [id, code] : requests.Codes()) {
    const auto it = rowsPerRequest.find("r" + std::to_string(id));
    const std::int64_t kept = it == rowsPerRequest.end() ? 0 : it->second;
    if (it != rowsPerRequest.end()) rowsPerRequest.erase(it);
    // With 2 readings, code 0 is right with 2 rows, missing with 0 and not once with 4. Any other
    // code with 0 rows is consistent and is not counted.
    if (code == 0) {
      ++tally.acknowledged;
      if (kept == 0) ++tally.acknowledgedMissing;
      if (kept != 0 && kept != all) ++tally.acknowledgedNotOnce;
      if (kept != all) Note(tally, id, code, kept);
    } else if (kept == all) {
      ++tally.storedUnacknowledged;
    } else if (kept != 0) {
      ++tally.storedInPart;
      Note(tally, id, code, kept);
    }
  }
  // Matched markers were erased above, so those left belong to no recorded request. This counts
  // markers, not rows.
  tally.strangers = static_cast<int>(rowsPerRequest.size());
  return tally;
}

}  // namespace e2e
