/*
 * Puts a service under load from several threads, then checks that the database holds what the
 * outcome of each request allows. Each thread sends its requests one after another through Post,
 * which resends keyed ones, and keeps its results in a Collector of its own, so the threads share
 * only counters and flags. Finish or the destructor raises a flag and joins the threads; the
 * vectors may be read only after that. TallyKeyed then matches the record with the table by
 * marker.
 */
#include "e2e/keyed_collectors.h"

#include <map>
#include <memory>

#include "e2e/ingest_service.h"
#include "e2e/keyed_requests.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace e2e {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFaultsInWords = 10;

}  // namespace

KeyedCollectors::KeyedCollectors(std::uint16_t port, Options options)
    : options_(std::move(options)), port_(port), collectors_(static_cast<std::size_t>(options_.collectors)) {
  for (Collector& collector : collectors_) {
    // The threads hold references into collectors_, which must therefore keep its size from here
    // on. c takes threads_.size() while the lambda is made, before the new thread is added, so
    // numbering starts at 0.
    threads_.emplace_back([this, &collector, c = threads_.size()] {
      auto client = std::make_unique<test::HttpClient>(port_, false, options_.requestTimeout);
      for (int n = 0; !finish_ && !abandon_; ++n) {
        Request& request = collector.requests.emplace_back();
        request.marker = options_.prefix + std::to_string(c) + "-" + std::to_string(n);
        // With unkeyedEvery 4, n = 3, 7, 11 and so on go without a key; with 1, every request
        // does.
        request.keyed = options_.unkeyedEvery == 0 || n % options_.unkeyedEvery != options_.unkeyedEvery - 1;
        Post(client, collector, request);
      }
    });
  }
}

KeyedCollectors::~KeyedCollectors() {
  abandon_ = true;
  Join();
}

bool KeyedCollectors::AcknowledgeMore(int more, std::chrono::milliseconds limit) const {
  // Counts from the moment of the call: with 40 acknowledged and more = 10, it waits for 50.
  const int target = Acknowledged() + more;
  return test::WaitUntil([&] { return Acknowledged() >= target; }, limit);
}

KeyedCollectors::Record KeyedCollectors::Finish() {
  finish_ = true;
  Join();
  Record record;
  for (const Collector& collector : collectors_) {
    record.requests.insert(record.requests.end(), collector.requests.begin(), collector.requests.end());
    record.refusals.insert(record.refusals.end(), collector.refusals.begin(), collector.refusals.end());
  }
  return record;
}

void KeyedCollectors::Post(std::unique_ptr<test::HttpClient>& client, Collector& collector, Request& request) {
  const KeyedRequest keyed = MakeKeyedRequest(request.marker, 0);
  const test::HeaderList headers =
      request.keyed ? KeyedHeaders(keyed) : test::HeaderList{{"Content-Type", "application/json"}};
  // The time is checked only before an attempt, so the last one may end after giveUp. A keyed
  // request that runs out of time has neither acknowledged nor unexpected set, which TallyKeyed
  // reports as a fault.
  const auto giveUp = Clock::now() + options_.resendFor;
  while (!abandon_ && Clock::now() < giveUp) {
    ++request.attempts;
    const auto reply = client->Do("POST", kIngestPath, keyed.body, headers);
    if (reply && reply->status == 200 && reply->body == keyed.reply) {
      request.acknowledged = Clock::now();
      ++acknowledged_;
      if (request.refused) ++acknowledgedAfterRefusal_;
      ++acknowledgedSinceRefusal_;
      return;
    }
    std::chrono::milliseconds pause = 50ms;
    if (!reply) {
      ++unanswered_;
      // A keyed request is sent again, so a missing answer does not settle its outcome.
      request.unanswered = !request.keyed;
      client = std::make_unique<test::HttpClient>(port_, false, options_.requestTimeout);
    } else if (reply->status == 200 && reply->body == R"({"code":503})") {
      request.refused = Clock::now();
      collector.refusals.push_back(*request.refused);
      ++refused_;
      acknowledgedSinceRefusal_ = 0;
    } else if (reply->status == 409 && request.keyed) {
      pause = 1s;  // Retry-After: the first copy is still being stored
    } else {
      request.unexpected = "HTTP " + std::to_string(reply->status) + " " + reply->body;
      return;
    }
    // Without a key, a second copy could be stored beside the first, so one attempt is all it
    // gets.
    if (!request.keyed) return;
    std::this_thread::sleep_for(pause);
  }
}

void KeyedCollectors::Join() {
  for (std::thread& t : threads_) t.join();
  // Cleared so that the destructor finds nothing to join after Finish; joining a thread twice
  // throws.
  threads_.clear();
}

KeyedTally TallyKeyed(toolkit::db::DB& db, const KeyedCollectors::Record& record) {
  KeyedTally tally;
  // Reads the whole table, so rows of any other origin in device_rt become faults below.
  auto [rows, err] = db.Query("SELECT fval1, count(*), count(DISTINCT fbatchid) FROM device_rt GROUP BY fval1");
  if (err) {
    tally.queryError = err.Message();
    return tally;
  }
  struct Stored {
    std::int64_t rows = 0;
    std::int64_t batches = 0;
  };
  std::map<std::string, Stored> stored;
  for (const auto& row : rows) {
    Stored& of = stored[*row[0].Text()];
    row[1].AsInt64(of.rows);
    row[2].AsInt64(of.batches);
  }
  auto fault = [&tally](std::string what) {
    if (tally.firstFaults.size() < kFaultsInWords) tally.firstFaults.push_back(std::move(what));
    ++tally.faults;
  };
  for (const KeyedCollectors::Request& request : record.requests) {
    const auto it = stored.find(request.marker);
    const Stored of = it == stored.end() ? Stored{} : it->second;
    // of is a copy, so it outlives the erase. What is left in stored after the loop belongs to no
    // request.
    if (it != stored.end()) stored.erase(it);
    // Two rows in one batch pass; four rows in two batches mean that the request was stored twice.
    const bool once = of.rows == kKeyedReadings && of.batches == 1;
    // Counted when the table holds what the request's outcome allows, else a fault.
    auto judge = [&](bool agrees, int* counted, const std::string& outcome) {
      if (agrees) {
        ++*counted;
        return;
      }
      fault(request.marker + (request.keyed ? "" : " (no key)") + ": " + outcome + ", " + std::to_string(of.rows) +
            " rows in " + std::to_string(of.batches) + " batches");
    };
    if (!request.unexpected.empty()) {
      // judge does not touch counted when agrees is false, so nullptr will do here.
      judge(false, nullptr, request.unexpected);
    } else if (request.acknowledged) {
      judge(once, &tally.stored, "acknowledged");
    } else if (request.keyed) {
      judge(false, nullptr, "not acknowledged after " + std::to_string(request.attempts) + " attempts");
    } else if (request.unanswered) {
      // The readings may have been stored before the answer was lost, so both outcomes pass, but
      // one row of the two does not.
      judge(once || of.rows == 0, &tally.unknown, "unanswered");
    } else {
      judge(of.rows == 0, &tally.refused, "refused");
    }
  }
  for (const auto& [marker, of] : stored) fault(marker + ": " + std::to_string(of.rows) + " rows of no request");
  return tally;
}

}  // namespace e2e
