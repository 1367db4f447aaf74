// Idempotency-Key end to end: the service over real HTTP on real databases. A keyed request is
// stored once with its ledger row; a resend is answered with the first reply and stores
// nothing; a key in flight, a key reused for another body and a malformed key are refused; a
// 503 keeps nothing of the key; the sweeper forgets keys past the window; client certificates
// give each client keys of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/backend_test.h"
#include "e2e/ingest_service.h"
#include "e2e/test_database.h"
#include "project/http/tls_probe.h"
#include "support/certificates.h"
#include "support/gzip.h"
#include "support/wait.h"

namespace {

using e2e::DataBody;
using e2e::IngestService;

constexpr char kKeyHeader[] = "Idempotency-Key";
// The body that answers a request whose groups were all stored, or that had none. When some groups
// fail, the reply carries a "failed" count as well, so comparing with this text also says that no
// group was lost.
constexpr char kStored[] = R"({"code":0})";
// This answer comes with HTTP status 200, unlike the 400, 409 and 422 refusals, whose status
// equals their code. The tests must therefore look at the body to tell it from a stored request.
constexpr char kUnserved[] = R"({"code":503})";

// Two groups with distinct addresses, so storing the body once adds two rows to device_rt. The
// counts of 2 in the tests below rest on that.
const std::string kTwoReadings = DataBody("0010:temp\nt:21.5\nh:40.2\n0011:temp\nt:22.5\nh:41.2");

// The key goes into the header exactly as given, with no quoting or escaping, so that a test can
// send quoted, bare and malformed forms alike.
test::HeaderList Keyed(const std::string& key) { return {{kKeyHeader, key}}; }

// Readings whose addresses start at first, so that bodies of one test differ.
std::string ReadingsFrom(int first, int readings = 2) {
  // A reading takes three lines and becomes one row: ReadingsFrom(10) holds "10:a", "t:0", "h:1"
  // and then "11:a", "t:1", "h:1". Callers that need several bodies step first by 10, which keeps
  // their addresses apart as long as a body has at most ten readings.
  std::string data;
  for (int r = 0; r < readings; ++r) data += std::to_string(first + r) + ":a\nt:" + std::to_string(r) + "\nh:1\n";
  return DataBody(data);
}

// The reply to a refusal for the key, with its status as its code.
bool IsRefusal(const std::optional<test::HttpResponse>& reply, int status) {
  // regex_match has to cover the whole body, so for 409 it must be {"code":409,"reason":"..."}
  // with a reason that is not empty and holds no quote. No reply at all counts as no refusal. A
  // kUnserved body fails on both its status and its lack of a reason.
  return reply && reply->status == status && reply->Header("Content-Type") == "application/json" &&
         std::regex_match(reply->body, std::regex(R"(\{"code":)" + std::to_string(status) + R"(,"reason":"[^"]+"\})"));
}

// The ledger keeps the digest as text and the tests compare it as a string, so letter case and
// leading zeros matter: the result is 64 lower-case hex digits for whatever body, an empty one
// included.
std::string Sha256Hex(std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(body.data(), body.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // Two digits and the terminating null that snprintf writes. The width of 2 keeps the zero in
    // front of a small byte: 10 becomes "0a", not "a".
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Wall-clock time, because it is compared with the ftime the service writes. Both are whole
// seconds, so a request stored within the second it was sent in still satisfies before <= time <=
// after.
std::int64_t SecondsSince1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The five strings stand in the order of the columns Ledger selects, which fills them by position.
// Reordering either the members or the SELECT list alone would mix the values up without a compile
// error.
struct LedgerRow {
  std::string key, scope, bodyDigest, batchId, reply;
  std::int64_t time = 0;
};

// A request posted on a thread of its own; Reply waits for its answer.
class PostInBackground {
 public:
  // The thread owns the body and headers, which are moved into its lambda, but holds the service
  // by reference and writes through this. The service must therefore outlive the object, and the
  // object must stay where it is, hence the deleted copy operations.
  PostInBackground(const IngestService& service, std::string body, test::HeaderList headers)
      : thread_([this, &service, body = std::move(body), headers = std::move(headers)] {
          reply_ = service.Post(body, headers);
        }) {}
  // An ASSERT that fails leaves the test before Reply is called, and destroying a std::thread that
  // is still joinable would terminate the whole test program. The join waits for the request to
  // end.
  ~PostInBackground() {
    if (thread_.joinable()) thread_.join();
  }
  PostInBackground(const PostInBackground&) = delete;
  PostInBackground& operator=(const PostInBackground&) = delete;

  // Joining first makes reply_ readable without a lock, since the thread has finished writing it.
  // A call blocks until the request is answered, so the tests roll back their write block before
  // calling it. Later calls find the thread joined and return the same reply.
  const std::optional<test::HttpResponse>& Reply() {
    if (thread_.joinable()) thread_.join();
    return reply_;
  }

 private:
  // Declared before thread_, because members are initialised in this order: the thread may write
  // the reply as soon as it starts, and reply_ must exist by then.
  std::optional<test::HttpResponse> reply_;
  std::thread thread_;
};

// db_ and service_ come from the base fixture, and a test runs once for each backend it is
// instantiated with. The service does not run until Start is called, which leaves a test room to
// drop tables, insert ledger rows or write files beforehand.
class IdempotencyTest : public e2e::BackendTest {
 protected:
  // The service with its metrics page; top and http: further members of the top level and of
  // "http".
  void Start(const std::string& top = {}, const std::string& http = {}) {
    // The metrics page is switched on in every configuration made here, because Counter,
    // HeldByWriter and the waits on the queue read the service's state from it.
    service_.WriteAppConfig(R"("metrics-path":"/metrics")" + (http.empty() ? "" : "," + http), top);
    ASSERT_TRUE(service_.Start()) << service_.Logs();
  }

  // A metric that cannot be read becomes -1, a value no count has, so that a check against an
  // expected total fails instead of passing for a zero.
  double Counter(const std::string& name) const { return service_.Metric(name).value_or(-1); }

  // Requests the writer has taken and not answered: those in flight less those waiting for
  // it, less the metrics request that asks.
  std::optional<double> HeldByWriter() const {
    // With one request stuck at the writer, the page shows 2 in flight, that request and the one
    // asking, and 0 waiting: 2 - 1 - 0 = 1. The two figures come from separate requests and may
    // belong to different moments, so callers poll this through WaitUntil instead of reading it
    // once.
    const auto inFlight = service_.Metric("ingest_http_requests_in_flight");
    const auto waiting = service_.Metric("ingest_requests_waiting_for_writer");
    // An empty optional is unequal to any number, so a wait for HeldByWriter() == 1 goes on
    // polling when the page gives no figure.
    if (!inFlight || !waiting) return std::nullopt;
    return *inFlight - 1 - *waiting;
  }

  // Every ledger row, by key and scope.
  std::vector<LedgerRow> Ledger() {
    // The fixed order lets tests address rows by index, for instance two rows with one key and the
    // scopes CN=alpha and CN=beta.
    auto [rows, err] = db_->Query(
        "SELECT fkey, fscope, fbodyhash, fbatchid, freply, ftime FROM ingest_idempotency_keys ORDER BY fkey, fscope");
    // Returning an empty list here would look like a ledger without rows, which several tests
    // expect as their proof that nothing was kept. The exception makes the test fail instead.
    if (err) throw std::runtime_error("reading the ledger: " + err.Message());
    auto text = [](const toolkit::db::SqlValue& value) { return value.Text() != nullptr ? *value.Text() : ""; };
    std::vector<LedgerRow> out;
    for (const auto& row : rows) {
      LedgerRow entry{text(row[0]), text(row[1]), text(row[2]), text(row[3]), text(row[4])};
      row[5].AsInt64(entry.time);
      out.push_back(std::move(entry));
    }
    return out;
  }

  // Picks the first match in the order of Ledger, so for a key held in several scopes it gives the
  // lowest scope. The vector lives until the loop ends and is then discarded, which is why its row
  // can be moved out.
  std::optional<LedgerRow> LedgerRowOf(const std::string& key) {
    for (LedgerRow& row : Ledger()) {
      if (row.key == key) return std::move(row);
    }
    return std::nullopt;
  }

  // The rows of device_rt in batch.
  std::size_t RowsInBatch(const std::string& batch) {
    // Ties a ledger row to its readings: when the count for the row's batch id equals the groups
    // stored, the key and the rows were written under one batch.
    std::size_t n = 0;
    for (const e2e::DeviceRow& row : db_->DeviceRows()) n += row.fbatchid == batch ? 1 : 0;
    return n;
  }

  // Posts a keyed request while the database cannot serve it, expects {"code":503}, lifts the
  // fault, and expects that nothing of the request was kept, its key included: the resend is
  // stored as a first request.
  void ExpectUnservedRequestForgotten(const std::function<void()>& liftFault) {
    // The fault must be in place before this is called, and the key "unserved" must be new to the
    // ledger. An ASSERT that fails in here ends this helper, not the test that called it.
    auto unserved = service_.Post(kTwoReadings, Keyed("unserved"));
    ASSERT_TRUE(unserved);
    EXPECT_EQ(unserved->status, 200);
    EXPECT_EQ(unserved->body, kUnserved);
    // The fault goes before anything is counted, since one caller has renamed device_rt away and
    // CountRows needs that table back. The resend needs a working database as well.
    liftFault();
    EXPECT_TRUE(Ledger().empty());
    EXPECT_EQ(db_->CountRows(), 0);

    auto resent = service_.Post(kTwoReadings, Keyed("unserved"));
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->body, kStored);
    EXPECT_EQ(db_->CountRows(), 2);
    const std::optional<LedgerRow> row = LedgerRowOf("unserved");
    ASSERT_TRUE(row);
    EXPECT_EQ(RowsInBatch(row->batchId), 2u);
    // The body of a replay would be the same kStored text, so the reply alone does not show that
    // the resend was stored afresh. The row count and this zero do.
    EXPECT_EQ(Counter("ingest_idempotent_replays_total"), 0);
  }
};

TEST_P(IdempotencyTest, AFirstRequestIsLedgeredWithItsBatchAndAResendGetsItsReplyAndStoresNothing) {
  Start();
  struct Case {
    const char* name;
    std::string key, body, reply;
    std::int64_t rows;
  };
  // The rows member is what a first request adds: 2, 1, 1, 0 and 0, so the running total goes 2,
  // 3, 4, 4, 4. The last two cases store no reading and are still expected in the ledger, so that
  // their resends are answered from it too.
  const Case cases[] = {
      {"every group stored", "k-all", ReadingsFrom(10), kStored, 2},
      {"a group without \":\"", "k-colon", DataBody("20:a\nt:1\nh:1\n21:a\nno value\nh:2"), R"({"code":0,"failed":1})",
       1},
      {"a value longer than its column", "k-long",
       DataBody("30:a\nt:" + std::string(65, 'x') + "\nh:1\n31:a\nt:2\nh:2"), R"({"code":0,"failed":1})", 1},
      {"no readings", "k-none", "{}", kStored, 0},
      {"no group with a value", "k-no-value", DataBody("40:a\nno value\nh:1"), R"({"code":0,"failed":1})", 0},
  };
  std::int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken around the request, the two times bracket the ledger's ftime. This relies on the
    // service and the test reading the same machine's clock.
    const std::int64_t before = SecondsSince1970();
    auto first = service_.Post(c.body, Keyed(c.key));
    const std::int64_t after = SecondsSince1970();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, c.reply);
    stored += c.rows;
    EXPECT_EQ(db_->CountRows(), stored);

    const std::optional<LedgerRow> row = LedgerRowOf(c.key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->scope, "");
    EXPECT_EQ(row->bodyDigest, Sha256Hex(c.body));
    EXPECT_EQ(row->reply, c.reply);
    EXPECT_EQ(RowsInBatch(row->batchId), static_cast<std::size_t>(c.rows)) << row->batchId;
    EXPECT_GE(row->time, before);
    EXPECT_LE(row->time, after);

    // Read just before the resend, so the check after it sees the resend's own step of one,
    // whatever the earlier cases added.
    const double replays = Counter("ingest_idempotent_replays_total");
    auto again = service_.Post(c.body, Keyed(c.key));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, first->body);
    EXPECT_EQ(again->Header("Content-Type"), first->Header("Content-Type"));
    EXPECT_EQ(db_->CountRows(), stored);
    EXPECT_EQ(Counter("ingest_idempotent_replays_total"), replays + 1);
  }
  // One row per case: the five resends added none.
  EXPECT_EQ(Ledger().size(), std::size(cases));
}

TEST_P(IdempotencyTest, AStoredKeyWithAnotherBodyIs422AndStoresNothing) {
  Start();
  auto first = service_.Post(kTwoReadings, Keyed("reused"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->body, kStored);
  struct Case {
    const char* name;
    std::string body;
  };
  // The leading space leaves the JSON meaning the same and still counts as another body, because
  // the digest is taken over the bytes and not over the parsed readings. The empty body is refused
  // for the mismatch too, before its content matters.
  const Case others[] = {
      {"other readings", ReadingsFrom(40)},
      {"the same readings spaced otherwise", " " + kTwoReadings},
      {"an empty body", ""},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    auto reply = service_.Post(c.body, Keyed("reused"));
    EXPECT_TRUE(IsRefusal(reply, 422)) << (reply ? reply->body : "no reply");
  }
  EXPECT_EQ(db_->CountRows(), 2);
  // Neither the digest nor the number of rows may change through the refusals. Had one overwritten
  // the digest, the rightful resend at the end would be the one refused.
  const std::vector<LedgerRow> ledger = Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].bodyDigest, Sha256Hex(kTwoReadings));
  EXPECT_EQ(Counter("ingest_idempotency_mismatches_total"), static_cast<double>(std::size(others)));

  // The refusals left the key as it was.
  auto again = service_.Post(kTwoReadings, Keyed("reused"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, kStored);
  EXPECT_EQ(db_->CountRows(), 2);
}

TEST_P(IdempotencyTest, AKeyInFlightIs409WithRetryAfterAndTheFirstIsStoredOnce) {
  Start();
  // The open transaction holds up the service's writes, which keeps the first request in flight
  // for as long as the test needs. It has to be rolled back before the first reply is asked for.
  auto block = db_->BlockWrites();
  ASSERT_TRUE(block);
  PostInBackground first(service_, kTwoReadings, Keyed("in-flight"));
  // Without this wait the second request could overtake the first and become the one that holds
  // the key.
  ASSERT_TRUE(test::WaitUntil([&] { return HeldByWriter() == 1; })) << service_.Logs();
  // A resend with the same body and one with another body both get 409: while the first is being
  // stored, the key alone decides, and the comparison of bodies that leads to 422 comes into play
  // once the key is stored.
  for (const std::string& body : {kTwoReadings, ReadingsFrom(50)}) {
    auto second = service_.Post(body, Keyed("in-flight"));
    EXPECT_TRUE(IsRefusal(second, 409)) << (second ? second->body : "no reply");
    if (second) {
      EXPECT_EQ(second->Header("Retry-After"), "1");
    }
  }
  EXPECT_EQ(Counter("ingest_idempotency_conflicts_total"), 2);
  (void)block->Rollback();

  ASSERT_TRUE(first.Reply());
  EXPECT_EQ(first.Reply()->body, kStored);
  EXPECT_EQ(db_->CountRows(), 2);
  EXPECT_EQ(Ledger().size(), 1u);
  auto resent = service_.Post(kTwoReadings, Keyed("in-flight"));
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->body, kStored);
  EXPECT_EQ(db_->CountRows(), 2);
}

TEST_P(IdempotencyTest, AGroupSettlesEachKeyOnItsOwn) {
  Start(R"("ingest":{"writers":1})");  // one writer, so that the requests queued behind it share a group
  const std::string known = ReadingsFrom(600);
  // These two keys are in the ledger before the group forms, with 2 rows each, so that the group
  // meets a resend and a mismatch beside new keys.
  for (const auto& [key, body] : {std::pair{"known", known}, {"reused", ReadingsFrom(610)}}) {
    auto reply = service_.Post(body, Keyed(key));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->body, kStored);
  }
  struct Case {
    const char* name;
    test::HeaderList headers;
    std::string body;
    int status;
    std::string reply;  // of a 200
    std::int64_t rows;
  };
  // Different outcomes meet in one group so that one request's outcome can be seen not to spill
  // over: the mismatch must not undo its neighbours, and the failed value must cost its own group
  // alone. Together the cases add 0 + 0 + 2 + 1 + 2 = 5 rows.
  const Case cases[] = {
      {"a resend of a stored key", Keyed("known"), known, 200, kStored, 0},
      {"a stored key with another body", Keyed("reused"), ReadingsFrom(630), 422, "", 0},
      {"a new key", Keyed("new"), ReadingsFrom(640), 200, kStored, 2},
      {"a new key with a value longer than its column", Keyed("new-long"),
       DataBody("650:a\nt:" + std::string(65, 'x') + "\nh:1\n651:a\nt:1\nh:1"), 200, R"({"code":0,"failed":1})", 1},
      {"no key", {}, ReadingsFrom(660), 200, kStored, 2},
  };
  auto block = db_->BlockWrites();
  ASSERT_TRUE(block);
  // This request occupies the single writer at the blocked database, so that the ones posted next
  // pile up behind it. It must have reached the writer before they are sent.
  PostInBackground held(service_, ReadingsFrom(620), {});
  ASSERT_TRUE(test::WaitUntil([&] { return HeldByWriter() == 1; })) << service_.Logs();
  // Held by pointer because a PostInBackground can be neither copied nor moved, which a vector of
  // the objects themselves would need when it grows.
  std::vector<std::unique_ptr<PostInBackground>> queued;
  for (const Case& c : cases) queued.push_back(std::make_unique<PostInBackground>(service_, c.body, c.headers));
  // Releasing the block before all five are waiting would let the writer take them in several
  // groups, and the test would no longer show what it is about.
  ASSERT_TRUE(test::WaitUntil([&] {
    return service_.Metric("ingest_requests_waiting_for_writer") == static_cast<double>(std::size(cases));
  })) << service_.Logs();
  (void)block->Rollback();

  ASSERT_TRUE(held.Reply());
  EXPECT_EQ(held.Reply()->body, kStored);
  // 4 rows of the keys stored beforehand and 2 of the held request. With the 5 of the cases the
  // table ends at 11.
  std::int64_t rows = 4 + 2;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& reply = queued[i]->Reply();
    if (c.status == 200) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, c.reply);
    } else {
      EXPECT_TRUE(IsRefusal(reply, c.status)) << (reply ? reply->body : "no reply");
    }
    rows += c.rows;
  }
  EXPECT_EQ(db_->CountRows(), rows);
  // The keys known, reused, new and new-long. The held request and the last case carry no key and
  // leave no ledger row.
  EXPECT_EQ(Ledger().size(), 4u);

  // The keys stored in the group are answered from the ledger as well.
  for (const Case& c : cases) {
    if (c.headers.empty() || c.status != 200) continue;
    SCOPED_TRACE(c.name);
    auto again = service_.Post(c.body, c.headers);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, c.reply);
  }
  EXPECT_EQ(db_->CountRows(), rows);
}

TEST_P(IdempotencyTest, ARequestAnswered503ForBlockedWritesLeavesItsKeyFree) {
  // The SQLite ODBC driver waits for a lock as long as its own connection string says.
  if (GetParam().driver == "adodb" && !GetParam().postgres) GTEST_SKIP() << "no statement time-out";
  // One second lets the service give up on the blocked write soon, while the block is still held.
  Start(R"("service":{"db-timeout":1})");
  auto block = db_->BlockWrites();
  ASSERT_TRUE(block);
  ExpectUnservedRequestForgotten([&] { (void)block->Rollback(); });
}

TEST_P(IdempotencyTest, ARequestAnswered503ForAMissingTableLeavesItsKeyFree) {
  Start();
  // The ledger table stays in place while the readings have nowhere to go, so an empty ledger
  // afterwards shows that the key is not kept without its rows.
  ASSERT_FALSE(db_->Exec("ALTER TABLE device_rt RENAME TO device_rt_away"));
  ExpectUnservedRequestForgotten([&] { ASSERT_FALSE(db_->Exec("ALTER TABLE device_rt_away RENAME TO device_rt")); });
}

TEST_P(IdempotencyTest, TheQuotedAndTheBareFormOfAKeyAreOneKey) {
  Start();
  struct Case {
    const char* name;
    std::string firstForm, secondForm, key;
  };
  const std::string uuid = "8e03978e-40d5-43e8-bc93-6894a57f9324";
  // In the second case the key is the five characters a"b\c. Its quoted form puts a backslash
  // before the quote and before the backslash, and both forms must come down to the same ledger
  // key.
  const Case cases[] = {
      {"quoted, then bare", "\"" + uuid + "\"", uuid, uuid},
      {"bare with a quote and a backslash, then quoted with escapes", R"(a"b\c)", R"("a\"b\\c")", R"(a"b\c)"},
  };
  int first = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two forms are sent with one body, since a different body would be answered with 422 and
    // hide whether the keys were taken as equal.
    const std::string body = ReadingsFrom(first += 10);
    auto reply = service_.Post(body, Keyed(c.firstForm));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kStored);
    const double replays = Counter("ingest_idempotent_replays_total");
    reply = service_.Post(body, Keyed(c.secondForm));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kStored);
    EXPECT_EQ(Counter("ingest_idempotent_replays_total"), replays + 1);
    EXPECT_TRUE(LedgerRowOf(c.key)) << "the key is kept unquoted";
  }
  EXPECT_EQ(db_->CountRows(), 2 * static_cast<std::int64_t>(std::size(cases)));
  EXPECT_EQ(Ledger().size(), std::size(cases));
}

TEST_P(IdempotencyTest, AMalformedKeyIs400WithAReasonAndStoresNothing) {
  Start();
  struct Case {
    const char* name;
    test::HeaderList headers;
  };
  // The strings are raw, so the bad escape is a backslash followed by the letter n, not a line
  // break. In the case after it the backslash escapes the last quote and the string has no end.
  // The last two cases show that a repeated header is refused even when the values agree, and that
  // names differing in letter case count as one header.
  const Case malformed[] = {
      {"empty", Keyed("")},
      {"256 characters", Keyed(std::string(256, 'k'))},
      {"256 characters quoted", Keyed("\"" + std::string(256, 'k') + "\"")},
      {"an empty quoted string", Keyed(R"("")")},
      {"non-ASCII", Keyed("ключ")},
      {"a space in a bare token", Keyed("two words")},
      {"a tab in a bare token", Keyed("two\twords")},
      {"an unterminated quote", Keyed(R"("open)")},
      {"a quote closed early", Keyed(R"("ab"c")")},
      {"a bad escape", Keyed(R"("a\nb")")},
      {"an escape taking the closing quote", Keyed(R"("ab\")")},
      {"the header twice", {{kKeyHeader, "one"}, {kKeyHeader, "two"}}},
      {"the header twice with one value", {{kKeyHeader, "same"}, {"idempotency-key", "same"}}},
  };
  // All on one connection: a refusal for the key leaves it open for the next request.
  test::HttpClient client(service_.Port());
  // The headers are taken by value so that the content type can be added to this request's own
  // copy. The client is shared by reference, which keeps the requests on its connection.
  auto post = [&client](const std::string& body, test::HeaderList headers) {
    headers.emplace_back("Content-Type", "application/json");
    return client.Do("POST", e2e::kIngestPath, body, headers);
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.name);
    auto reply = post(kTwoReadings, c.headers);
    EXPECT_TRUE(IsRefusal(reply, 400)) << (reply ? std::to_string(reply->status) + " " + reply->body : "no reply");
    if (reply) {
      // The reason has to name the header, so that the sender can tell which part of the request
      // was refused.
      EXPECT_NE(reply->body.find("Idempotency-Key"), std::string::npos) << reply->body;
    }
  }
  EXPECT_EQ(db_->CountRows(), 0);
  EXPECT_TRUE(Ledger().empty());

  struct Accepted {
    const char* name;
    test::HeaderList headers;
    std::string key;
  };
  // The limit of 255 applies to the key after unquoting: the second case sends 258 characters, two
  // quotes, 254 letters and an escaped backslash, which make a key of 255. The last case has to
  // reach the ledger character for character, though PostgreSQL's COPY text format reads \N as
  // null and \t as a tab.
  const Accepted accepted[] = {
      {"255 characters", Keyed(std::string(255, 'k')), std::string(255, 'k')},
      {"255 characters quoted", Keyed("\"" + std::string(254, 'q') + "\\\\\""), std::string(254, 'q') + "\\"},
      {"a header name in lower case", {{"idempotency-key", "lower"}}, "lower"},
      {"backslash sequences that mean something to COPY", Keyed(R"(\N\t\.\)"), R"(\N\t\.\)"},
  };
  int first = 80;
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.name);
    auto reply = post(ReadingsFrom(first += 10), c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kStored);
    EXPECT_TRUE(LedgerRowOf(c.key));
  }
  EXPECT_EQ(db_->CountRows(), 2 * static_cast<std::int64_t>(std::size(accepted)));
}

TEST_P(IdempotencyTest, ConcurrentRequestsWithOneKeyAreStoredOnceAndAnsweredWithItsReplyOr409) {
  Start();
  constexpr int kClients = 16;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string key = "burst-" + std::to_string(round);
    const std::string body = ReadingsFrom(100 + 10 * round);
    const double replays = Counter("ingest_idempotent_replays_total");
    const double conflicts = Counter("ingest_idempotency_conflicts_total");
    // Sized before the threads start, so that each client writes an element of its own and the
    // vector is not resized under them. No lock is needed, and the replies are read after the
    // joins.
    std::vector<std::optional<test::HttpResponse>> replies(kClients);
    std::latch connected(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        test::HttpClient client(service_.Port());
        // Waits until the 16 clients have arrived here. Otherwise thread start-up would spread the
        // requests out, and the later ones would find the key stored already.
        connected.arrive_and_wait();  // all connected, so that the requests go out together
        replies[static_cast<std::size_t>(i)] =
            client.Do("POST", e2e::kIngestPath, body, {{"Content-Type", "application/json"}, {kKeyHeader, key}});
      });
    }
    // Joined before the first ASSERT on a reply, as leaving the test with joinable threads would
    // terminate the program.
    for (std::thread& client : clients) client.join();
    int original = 0;
    for (const auto& reply : replies) {
      ASSERT_TRUE(reply);
      if (reply->status == 200 && reply->body == kStored) {
        ++original;
      } else {
        EXPECT_TRUE(IsRefusal(reply, 409)) << reply->status << " " << reply->body;
        EXPECT_EQ(reply->Header("Retry-After"), "1");
      }
    }
    // How many get the stored reply depends on timing, from the one that stored it up to all 16,
    // so the exact checks are made on sums derived from this number.
    EXPECT_GE(original, 1);
    // One of them was stored; the others that got its reply were replayed.
    EXPECT_EQ(Counter("ingest_idempotent_replays_total"), replays + original - 1);
    // Whoever did not get the stored reply was refused. With 5 stored replies out of 16, replays
    // rise by 4 and conflicts by 11.
    EXPECT_EQ(Counter("ingest_idempotency_conflicts_total"), conflicts + kClients - original);
    EXPECT_EQ(db_->CountRows(), 2 * (round + 1));
  }
  EXPECT_EQ(Ledger().size(), static_cast<std::size_t>(kRounds));
}

TEST_P(IdempotencyTest, AClientThatHangsUpAndResendsHasItsReadingsStoredOnce) {
  Start();
  struct Case {
    const char* name;
    bool whileWritesBlocked;  // else at once, while the service may still be reading
    bool reset;               // else an orderly close
  };
  const Case cases[] = {
      {"closed while its rows wait for the writer", true, false},
      {"reset while its rows wait for the writer", true, true},
      {"closed at once", false, false},
  };
  int first = 200;
  std::int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the array gives hang-up-0, hang-up-1 and hang-up-2, so a case does not meet
    // the key of another.
    const std::string key = "hang-up-" + std::to_string(&c - cases);
    const std::string body = ReadingsFrom(first += 10);
    // Stays null in the case that does not block writes, and the code below uses that to tell the
    // cases apart. If an ASSERT fails first, the pointer releases the transaction on the way out.
    std::unique_ptr<toolkit::db::Tx> block;
    if (c.whileWritesBlocked) {
      block = db_->BlockWrites();
      ASSERT_TRUE(block);
    }
    test::HttpClient leaving(service_.Port());
    // The request is written out by hand because the client must leave without reading an answer.
    // Content-Length has to match the body's bytes, or the service would wait for more or take the
    // rest for another request.
    ASSERT_TRUE(leaving.SendRaw("POST " + std::string(e2e::kIngestPath) +
                                " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + kKeyHeader + ": " + key +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    // Hanging up before the writer holds the request would test a request still being read, which
    // is what the last case is for.
    if (c.whileWritesBlocked) {
      ASSERT_TRUE(test::WaitUntil([&] { return HeldByWriter() == 1; })) << service_.Logs();
    }
    c.reset ? leaving.Reset() : leaving.Close();
    if (block) {
      // The client is gone, yet its key still counts as in flight: the hang-up does not free it
      // while the rows wait to be stored.
      auto early = service_.Post(body, Keyed(key));
      EXPECT_TRUE(IsRefusal(early, 409)) << "the first is still being stored";
      (void)block->Rollback();
    }

    std::optional<test::HttpResponse> answer;
    // Resends as a real client would, taking 409 and 503 as signs to try again. In the last case
    // either the abandoned request or a resend may be the one that stores the readings. The answer
    // and the two added rows are the same either way.
    ASSERT_TRUE(test::WaitUntil([&] {
      answer = service_.Post(body, Keyed(key));
      return answer && !IsRefusal(answer, 409) && answer->body != kUnserved;
    })) << service_.Logs();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, kStored);
    stored += 2;
    EXPECT_EQ(db_->CountRows(), stored);
  }
  EXPECT_EQ(Ledger().size(), std::size(cases));
}

TEST_P(IdempotencyTest, WithoutTheLedgerTableOnlyRequestsWithAKeyAre503) {
  // With the table gone, Ledger would throw, so this test judges by the replies and by the rows of
  // device_rt alone.
  ASSERT_FALSE(db_->Exec("DROP TABLE ingest_idempotency_keys"));
  // Records of type "DB" go to a file of their own.
  std::ofstream(service_.Folder() + "/log.xml") << R"(<logging>
  <filter enabled="true"><type>file</type><level>INFO</level>
    <property name="filename">log/%E.log</property>
    <property name="format">[%L] %M</property></filter>
</logging>)";
  Start(R"("ingest":{"writers":1})");  // one writer, so that the requests below share a group
  auto plain = service_.Post(ReadingsFrom(300));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, kStored);
  auto keyed = service_.Post(ReadingsFrom(310), Keyed("no-ledger"));
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->body, kUnserved);
  EXPECT_EQ(db_->CountRows(), 2);
  EXPECT_TRUE(
      service_.LogFileContains("-DB.log", "err:the idempotency ledger ingest_idempotency_keys cannot be read: "))
      << service_.Logs();

  // A keyed request costs the requests stored with it nothing.
  auto block = db_->BlockWrites();
  ASSERT_TRUE(block);
  PostInBackground held(service_, ReadingsFrom(320), {});
  // The held request must occupy the writer first, so that the keyed and the plain request queue
  // up behind it and are taken together.
  ASSERT_TRUE(test::WaitUntil([&] { return HeldByWriter() == 1; })) << service_.Logs();
  PostInBackground keyedInGroup(service_, ReadingsFrom(330), Keyed("no-ledger"));
  PostInBackground plainInGroup(service_, ReadingsFrom(340), {});
  ASSERT_TRUE(test::WaitUntil([&] { return service_.Metric("ingest_requests_waiting_for_writer") == 2; }))
      << service_.Logs();
  (void)block->Rollback();
  for (auto [post, reply] : {std::pair{&held, kStored}, {&keyedInGroup, kUnserved}, {&plainInGroup, kStored}}) {
    ASSERT_TRUE(post->Reply());
    EXPECT_EQ(post->Reply()->body, reply);
  }
  // 2 rows from before, 2 of the held request and 2 of the plain one in the group. The keyed
  // request's 2 are missing, and they arrive with the resend below, which makes 8.
  EXPECT_EQ(db_->CountRows(), 6);

  // Made again by the schema, the table serves keys at once.
  ASSERT_FALSE(db_->ApplySchema());
  // The key was refused twice and is accepted now without a restart, so neither refusal was
  // remembered against it.
  keyed = service_.Post(ReadingsFrom(310), Keyed("no-ledger"));
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->body, kStored);
  EXPECT_EQ(db_->CountRows(), 8);
}

TEST_P(IdempotencyTest, TheSweeperForgetsAKeyPastTheWindowAndItsResendIsStoredAfresh) {
  // Old rows, more than one batch of a sweep, and a row an hour ahead, as an instance whose
  // clock is fast writes it.
  constexpr int kOldRows = 2500;
  // The recursive query makes the keys old-1 to old-2500 in one statement. Their time is 0, the
  // start of 1970, which puts them far past whatever window is configured.
  ASSERT_FALSE(db_->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(kOldRows) +
                         ") INSERT INTO ingest_idempotency_keys SELECT 'old-' || i, '', '', 'old', '', 0 FROM n"));
  // The planted row carries the digest of this body, because the resend at the end is compared
  // with it. Another digest would bring 422 instead of the stored reply.
  const std::string aheadBody = ReadingsFrom(700);
  ASSERT_FALSE(db_->Exec("INSERT INTO ingest_idempotency_keys VALUES ('ahead', '', '" + Sha256Hex(aheadBody) +
                         "', 'ahead', '{\"code\":0}', " + std::to_string(SecondsSince1970() + 3600) + ")"));
  // A window of one second lets the test see its own key expire without a long wait.
  Start(R"("ingest":{"idempotency-window":1})");
  auto first = service_.Post(kTwoReadings, Keyed("swept"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->body, kStored);
  const std::optional<LedgerRow> stored = LedgerRowOf("swept");
  ASSERT_TRUE(stored);

  // The old rows go with the first sweep, the stored key with a sweep a second after its
  // second; sweeps come every second.
  ASSERT_TRUE(test::WaitUntil([&] { return Counter("ingest_idempotency_keys_swept_total") >= kOldRows + 1; },
                              std::chrono::seconds(15)))
      << service_.Logs();
  // The wait accepts a larger count, so equality is checked separately: 2500 old rows and the key
  // "swept" make 2501. A count of 2502 would mean that the row dated ahead had gone too.
  EXPECT_EQ(Counter("ingest_idempotency_keys_swept_total"), kOldRows + 1);
  const std::vector<LedgerRow> left = Ledger();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, "ahead");

  // The same key and body now add two more rows, 4 in all. This is the price of the window: a
  // resend later than that is a new request.
  auto resent = service_.Post(kTwoReadings, Keyed("swept"));
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->body, kStored);
  EXPECT_EQ(db_->CountRows(), 4);
  EXPECT_EQ(Counter("ingest_idempotent_replays_total"), 0);
  const std::optional<LedgerRow> again = LedgerRowOf("swept");
  ASSERT_TRUE(again);
  // A new batch id shows that the second ledger row comes from a new store and is not the first
  // row left over.
  EXPECT_NE(again->batchId, stored->batchId);
  EXPECT_EQ(RowsInBatch(again->batchId), 2u);

  auto ahead = service_.Post(aheadBody, Keyed("ahead"));
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->body, kStored);
  // The planted row has no readings behind it in device_rt, so the stored reply together with an
  // unchanged count of 4 shows that the answer came from the ledger.
  EXPECT_EQ(Counter("ingest_idempotent_replays_total"), 1);
  EXPECT_EQ(db_->CountRows(), 4);
}

// A resend after the service died without answering: the key lives in the database, not in
// the process.
TEST_P(IdempotencyTest, AKeyOutlivesTheProcessThatStoredIt) {
  Start();
  // The second group has no value, so the reply has a failed count. A resend answered with a plain
  // success, instead of the kept text, would be noticed.
  const std::string body = DataBody("800:a\nt:1\nh:1\n801:a\nno value\nh:2");
  auto first = service_.Post(body, Keyed("outlives"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->body, R"({"code":0,"failed":1})");
  service_.Running().Kill();
  // The killed process must be gone before the next one starts, so that the resend is answered by
  // the new process.
  ASSERT_TRUE(service_.Running().Wait(e2e::kRunEnds));
  ASSERT_TRUE(service_.Start()) << service_.Logs();

  auto again = service_.Post(body, Keyed("outlives"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(db_->CountRows(), 1);
  // The counter is that of the new process, so the 1 stands for the resend alone.
  EXPECT_EQ(Counter("ingest_idempotent_replays_total"), 1);
}

// The subject of the second client needs escaping in its RFC 2253 form, and the scope is
// stored as that text.
TEST_P(IdempotencyTest, WithClientCertificatesEachClientHasKeysOfItsOwn) {
  const std::string& dir = service_.Folder();
  // The order matters: ca is made first because the two clients name it as their issuer.
  for (auto [name, ca] : {std::pair{"ca", ""}, {"alpha", "ca"}, {"beta, plant 2", "ca"}, {"server", ""}})
    ASSERT_EQ(test::MakeCert(dir, name, ca), "");
  Start({}, R"("ssl-certfile":"server.pem","ssl-keyfile":"server.key","ssl-client-ca":"ca.pem")");
  // Two readings and one, so that the row counts 2 and 3 tell whose body has been stored.
  const std::string alphaBody = ReadingsFrom(500), betaBody = ReadingsFrom(510, 1);
  // The key is the same for both clients, and the certificate chosen by name is what sets them
  // apart.
  auto post = [&](const std::string& client, const std::string& body) {
    return test::ProbeTls(
        service_.Port(), dir + "/" + client + ".pem", dir + "/" + client + ".key",
        {"POST", std::string(e2e::kIngestPath), {{"Content-Type", "application/json"}, {kKeyHeader, "shared"}}, body});
  };
  struct Step {
    const char* name;
    std::string client, body;
    std::string status, reply;  // the reply, a regular expression
    std::int64_t rowsAfter;
  };
  const std::string stored = R"(\{"code":0\})";
  // The steps build on one another and must run in this order. The last one sends a body that is
  // stored under this very key, but by beta. The refusal shows that a body is compared with the
  // row of the client's own scope.
  const Step steps[] = {
      {"alpha stores", "alpha", alphaBody, "HTTP/1.1 200 OK", stored, 2},
      {"beta stores its own body with the same key", "beta, plant 2", betaBody, "HTTP/1.1 200 OK", stored, 3},
      {"alpha resends", "alpha", alphaBody, "HTTP/1.1 200 OK", stored, 3},
      {"beta resends", "beta, plant 2", betaBody, "HTTP/1.1 200 OK", stored, 3},
      {"alpha sends beta's body", "alpha", betaBody, "HTTP/1.1 422 Unprocessable Entity",
       R"(\{"code":422,"reason":"[^"]+"\})", 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const test::TlsProbe probe = post(s.client, s.body);
    ASSERT_TRUE(probe.replied) << service_.Logs();
    EXPECT_EQ(probe.status, s.status);
    EXPECT_TRUE(std::regex_match(probe.body, std::regex(s.reply))) << probe.body;
    EXPECT_EQ(db_->CountRows(), s.rowsAfter);
  }
  // The key is equal in both rows, so the scope decides the order and alpha comes first.
  const std::vector<LedgerRow> ledger = Ledger();
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].key, "shared");
  EXPECT_EQ(ledger[0].scope, "CN=alpha");
  EXPECT_EQ(ledger[0].bodyDigest, Sha256Hex(alphaBody));
  EXPECT_EQ(ledger[1].key, "shared");
  EXPECT_EQ(ledger[1].scope, R"(CN=beta\, plant 2)");
  EXPECT_EQ(ledger[1].bodyDigest, Sha256Hex(betaBody));
}

// Runs the tests above once per backend and puts the backend's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, IdempotencyTest, ::testing::ValuesIn(e2e::AllBackends()),
                         [](const auto& info) { return info.param.name; });

// What the database does not change: the embedded default.
class IdempotencySqliteTest : public IdempotencyTest {};

TEST_P(IdempotencySqliteTest, TheDigestIsOfTheBodyAfterGzipDecoding) {
  Start({}, R"("accept-gzip":true)");
  struct Case {
    const char* name;
    std::string key;
    bool gzipFirst;
  };
  // The two cases send the same pair of requests in opposite order, because the digest must come
  // out equal whether the packed or the plain body is the one stored first.
  int first = 400;
  for (const Case& c : {Case{"gzip, then plain", "gzip-first", true}, Case{"plain, then gzip", "plain-first", false}}) {
    SCOPED_TRACE(c.name);
    const std::string& key = c.key;
    const std::string body = ReadingsFrom(first += 10);
    const test::HeaderList gzip{{"Content-Encoding", "gzip"}, {kKeyHeader, key}};
    auto reply = c.gzipFirst ? service_.Post(test::Gzip(body), gzip) : service_.Post(body, Keyed(key));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kStored);
    const double replays = Counter("ingest_idempotent_replays_total");
    reply = c.gzipFirst ? service_.Post(body, Keyed(key)) : service_.Post(test::Gzip(body), gzip);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, kStored);
    EXPECT_EQ(Counter("ingest_idempotent_replays_total"), replays + 1);
    const std::optional<LedgerRow> row = LedgerRowOf(key);
    ASSERT_TRUE(row);
    // The expected digest is that of the plain body in both cases. A digest of the bytes on the
    // wire would have made the second request a mismatch with 422.
    EXPECT_EQ(row->bodyDigest, Sha256Hex(body));
  }
  EXPECT_EQ(db_->CountRows(), 4);
}

TEST_P(IdempotencySqliteTest, AnUnreadableBodyLeavesItsKeyFree) {
  Start();
  // The JSON breaks off after the colon, so it cannot be parsed, while the key itself is well
  // formed. The reply is the bare code without a reason, unlike the refusal of a malformed key.
  auto reply = service_.Post("{\"data\":", Keyed("unreadable"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":400})");
  EXPECT_TRUE(Ledger().empty());
  // The same key now comes with a different body. It would get 422 if the failed attempt had left
  // a digest behind.
  reply = service_.Post(kTwoReadings, Keyed("unreadable"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kStored);
  EXPECT_EQ(db_->CountRows(), 2);
}

// Takes the first backend alone. The tests written for IdempotencyTest are not repeated here,
// since deriving from a fixture inherits its helpers and not its tests.
INSTANTIATE_TEST_SUITE_P(Default, IdempotencySqliteTest, ::testing::Values(e2e::AllBackends()[0]),
                         [](const auto& info) { return info.param.name; });

}  // namespace
