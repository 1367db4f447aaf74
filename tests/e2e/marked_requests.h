// Requests of marked readings for tests that fault the service or its database under load, and
// what a table holds of them afterwards.
//
// Request id stores its readings (two unless asked for more) as rows whose fval1 is "r<id>";
// its reply is recorded as 0 or 503, -1 for no reply or any other one. Ids go on from firstId, so that requests of one test never share a
// marker. MarkedLoad runs clients posting such requests back to back until stopped; a client
// whose request got no reply connects anew, after a pause short beside a request's time-out.
// TallyStored counts, for every recorded request, what device_rt holds of it.
// Thread safety: MarkedRequests may be used from any thread; a MarkedLoad is stopped by the
// thread that made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "toolkit/db/sql.h"

namespace e2e {

// 0 or 503 for those replies of the ingestion endpoint, -1 for none or any other.
int ReplyCode(const std::optional<test::HttpResponse>& reply);

class MarkedRequests {
 public:
  explicit MarkedRequests(int firstId = 0, int readings = 2) : readings_(readings), nextId_(firstId) {}

  // Posts the next request on client and records its reply.
  std::optional<test::HttpResponse> Post(test::HttpClient& client);
  int Count(int code);
  // Every request's id and reply code.
  std::map<int, int> Codes();
  // The first id not taken yet.
  int NextId() const { return nextId_.load(); }
  int Readings() const { return readings_; }

 private:
  const int readings_;
  std::atomic<int> nextId_;
  std::mutex mu_;
  std::map<int, int> codes_;
  std::map<int, int> counts_;
};

class MarkedLoad {
 public:
  // Starts clients posting requests to the service on 127.0.0.1:port.
  MarkedLoad(MarkedRequests& requests, std::uint16_t port, int clients);
  ~MarkedLoad() { Stop(); }
  MarkedLoad(const MarkedLoad&) = delete;
  MarkedLoad& operator=(const MarkedLoad&) = delete;

  // Lets every client finish its request and joins them.
  void Stop();

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> clients_;
};

// What device_rt holds of marked requests.
struct StoredTally {
  int acknowledged = 0;             // answered 0
  int acknowledgedMissing = 0;      // answered 0, no row of it stored
  int acknowledgedNotOnce = 0;      // answered 0, stored but not exactly its rows once
  int storedUnacknowledged = 0;     // any other answer, and all its rows stored
  int storedInPart = 0;             // any other answer, and some but not all its rows stored
  int strangers = 0;                // marked rows of no recorded request
  std::vector<std::string> faults;  // the first few of the above, in words
  std::string queryError;           // when the table could not be read
};
// What device_rt holds of every request of requests.
StoredTally TallyStored(toolkit::db::DB& db, MarkedRequests& requests);

}  // namespace e2e
