// Collectors for tests that fault the service or its database under load: threads posting
// requests of marked readings (keyed_requests.h) back to back, each request its own marker
// "<prefix><collector>-<n>". A keyed request is resent with its Idempotency-Key after a 503, a
// 409 or no answer until it is acknowledged, for resendFor at most; every unkeyedEvery-th
// request goes without a key, once, and whatever it got stands (a 503: nothing of it kept; no
// answer: kept once or not at all). A client that got no answer connects anew.
//
// Finish lets each collector see its request through and gives what they sent; destroyed
// before that, they give up at once. TallyKeyed compares such a record with what device_rt
// holds.
// Errors: a reply that no resend can change (400, 422, an unexpected body) is recorded in the
// request's unexpected, and the collector goes on with its next request.
// Thread safety: the counters may be read from any thread; Finish and the destructor from the
// thread that made the collectors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "toolkit/db/sql.h"

namespace e2e {

class KeyedCollectors {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int collectors = 8;
    // A request has a few of the service's database waits (service.db-timeout).
    std::chrono::milliseconds requestTimeout{15'000};
    std::chrono::milliseconds resendFor{30'000};
    int unkeyedEvery = 0;  // 0: every request has a key
    std::string prefix = "f";
  };
  struct Request {
    std::string marker;
    bool keyed = true;
    int attempts = 0;
    std::optional<Clock::time_point> acknowledged;
    std::optional<Clock::time_point> refused;  // the last 503
    bool unanswered = false;                   // unkeyed: no answer, its outcome unknown
    std::string unexpected;                    // a reply that no resend can change
  };
  // What the collectors sent and when they were refused.
  struct Record {
    std::vector<Request> requests;
    std::vector<Clock::time_point> refusals;
  };

  KeyedCollectors(std::uint16_t port, Options options);
  ~KeyedCollectors();
  KeyedCollectors(const KeyedCollectors&) = delete;
  KeyedCollectors& operator=(const KeyedCollectors&) = delete;

  // Once each collector has seen its last request through.
  Record Finish();

  int Acknowledged() const { return acknowledged_; }
  // Waits, at most limit, until more requests than now have been acknowledged; false when not.
  bool AcknowledgeMore(int more, std::chrono::milliseconds limit) const;
  int Refused() const { return refused_; }
  // Requests acknowledged after a 503: a service that has got over a failure.
  int AcknowledgedAfterRefusal() const { return acknowledgedAfterRefusal_; }
  // Acknowledgements since the last 503 (roughly: collectors count at once).
  int AcknowledgedSinceRefusal() const { return acknowledgedSinceRefusal_; }
  // Attempts that got no answer (the service gone, or slower than requestTimeout).
  int Unanswered() const { return unanswered_; }

 private:
  // Each one's own, read once it has finished.
  struct Collector {
    std::vector<Request> requests;
    std::vector<Clock::time_point> refusals;
  };

  // Sends request on client (a new one after no answer), resending it as its key allows.
  void Post(std::unique_ptr<test::HttpClient>& client, Collector& collector, Request& request);
  void Join();

  const Options options_;
  const std::uint16_t port_;
  std::atomic<bool> finish_{false};
  std::atomic<bool> abandon_{false};
  std::atomic<int> acknowledged_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> acknowledgedAfterRefusal_{0};
  std::atomic<int> acknowledgedSinceRefusal_{0};
  std::atomic<int> unanswered_{0};
  std::vector<Collector> collectors_;
  std::vector<std::thread> threads_;
};

// What device_rt holds of a record's requests.
struct KeyedTally {
  int stored = 0;                        // acknowledged, and their readings there once, in one batch
  int refused = 0;                       // unkeyed, answered 503, and nothing of them there
  int unknown = 0;                       // unkeyed, unanswered, and there once or not at all
  int faults = 0;                        // any other request, and markers of no request
  std::vector<std::string> firstFaults;  // the first few of them, in words
  std::string queryError;                // when the table could not be read
};
KeyedTally TallyKeyed(toolkit::db::DB& db, const KeyedCollectors::Record& record);

}  // namespace e2e
