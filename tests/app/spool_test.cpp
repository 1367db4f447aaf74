// The spool on real SQLite files in a temporary folder: a request comes back from it exactly as
// it was stamped, in arrival order and in rounds bounded by rows; removed requests are gone
// and its contents follow; a spool opened again on its file sees what waits and numbers on
// after it; a key kept twice is answered from the spool and kept once; a request past the
// size bound, and every request of a spool that cannot be written, is refused.
#include "app/spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "app/ledger.h"
#include "app/service_metrics.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace app {
namespace {

using End = StoreOutcome::End;
using toolkit::base::Error;

// A request of the given "data" lines (three a reading: address, value, value), parsed and
// stamped as the endpoint does; each has a batch id of its own.
std::unique_ptr<IngestRequest> Request(const std::vector<std::string>& lines,
                                       std::optional<IdempotencyKey> key = std::nullopt) {
  // Counts over the whole test process, so ids differ although their date part is fixed:
  // "1_270103101500", then "2_270103101500".
  static int made = 0;
  std::string data;
  // Joins the lines with a backslash and an n, which the JSON parser turns into a line break. The
  // lines go in unescaped, so they must hold no quote or backslash.
  for (const std::string& line : lines) data += (data.empty() ? "" : "\\n") + line;
  auto request = std::make_unique<IngestRequest>();
  auto [body, err] = project::json::NewSVFromBuf("{\"data\":\"" + data + "\"}");
  EXPECT_FALSE(err) << err.Message();
  request->body = body;
  request->id = std::to_string(++made) + "_270103101500";
  request->key = std::move(key);
  ParseReadings(*request, 0);
  // Runs after the parse that fills readings: a reading such as "3", "no value here", "h:1" adds
  // one to unparsed and gives no row.
  for (const Reading& reading : request->readings) request->unparsed += reading.hasValues ? 0 : 1;
  Stamp(*request);
  return request;
}

// A row as the spool must give it back.
struct Row {
  std::string fid;
  std::int64_t sid = 0;
  std::string val1;
  std::string val2;
  std::string time;
  // Compares all five fields; the printer below lets a failed expectation show the rows instead of
  // raw bytes.
  bool operator==(const Row&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.fid << ", " << row.sid << ", \"" << row.val1 << "\", \"" << row.val2 << "\", " << row.time
               << "}";
  }
};

// The rows a request stands for, in reading order. Readings without values are left out, and a
// reading's index into times is replaced by the text it points at, so two requests compare equal
// by what they would store. An index outside times throws from at().
std::vector<Row> RowsOf(const IngestRequest& request) {
  std::vector<Row> rows;
  for (const Reading& reading : request.readings) {
    if (!reading.hasValues) continue;
    rows.push_back({std::string(reading.fid.data(), reading.fid.size()), reading.sid, std::string(reading.val1),
                    std::string(reading.val2), request.times.at(reading.time)});
  }
  return rows;
}

// back, as Oldest gave it, is sent as Keep was given it.
void ExpectKeptAs(const IngestRequest& back, const IngestRequest& sent) {
  SCOPED_TRACE("batch " + sent.id);
  EXPECT_EQ(back.id, sent.id);
  EXPECT_EQ(RowsOf(back), RowsOf(sent));
  EXPECT_EQ(back.rows, sent.rows);
  // Compared on its own because RowsOf drops the readings that lack values: a lost count would not
  // show in the rows.
  EXPECT_EQ(back.unparsed, sent.unparsed);
  EXPECT_GT(back.spoolSeq, 0);
  // The lines below dereference the key, so a request without one ends this helper here; the
  // calling test goes on.
  ASSERT_TRUE(back.key.has_value());
  if (sent.key) {
    EXPECT_EQ(std::tie(back.key->scope, back.key->key, back.key->bodyDigest),
              std::tie(sent.key->scope, sent.key->key, sent.key->bodyDigest));
  } else {
    EXPECT_EQ(back.key->scope, kSpoolScope);
    // The batch id and a random part: a process started again within the second numbers its
    // batches as the last one did.
    EXPECT_TRUE(back.key->key.starts_with(sent.id + "/")) << back.key->key;
    // One more than the id allows for the slash, so something must follow it.
    EXPECT_GT(back.key->key.size(), sent.id.size() + 1);
    EXPECT_FALSE(back.key->bodyDigest.empty());
  }
}

// One end for each outcome, in the order the requests were given to Keep, so a whole call is
// checked in one comparison.
std::vector<End> EndsOf(const std::vector<StoreOutcome>& outcomes) {
  std::vector<End> ends;
  for (const StoreOutcome& outcome : outcomes) ends.push_back(outcome.end);
  return ends;
}

std::vector<std::int64_t> SeqsOf(const Spool::Requests& requests) {
  std::vector<std::int64_t> seqs;
  for (const auto& request : requests) seqs.push_back(request->spoolSeq);
  return seqs;
}

std::vector<std::string> IdsOf(const Spool::Requests& requests) {
  std::vector<std::string> ids;
  for (const auto& request : requests) ids.push_back(request->id);
  return ids;
}

// The places Remove takes, built from requests that Oldest gave back.
std::vector<SpoolPlace> PlacesOf(const Spool::Requests& requests) {
  std::vector<SpoolPlace> places;
  for (const auto& request : requests) places.push_back(PlaceOf(*request));
  return places;
}

class SpoolTest : public testing::Test {
 protected:
  // Each call makes a new Spool on the same file, which is how the tests look at what was really
  // written. The default bound is 2 to the 30th bytes, far above what these tests keep.
  std::unique_ptr<Spool> Open(std::int64_t maxBytes = std::int64_t{1} << 30) {
    return std::make_unique<Spool>(SpoolOptions{path_, maxBytes});
  }
  // Plays the part of a main database that refused its connection. The spool is handed plain
  // pointers; the requests stay owned by the test.
  static std::vector<StoreOutcome> Keep(Spool& spool, std::vector<const IngestRequest*> requests,
                                        bool mayBeStored = false) {
    return spool.Keep(requests, toolkit::db::CannotServeError("main: connection refused"), mayBeStored);
  }
  // The default of 1000 rows is more than any test here keeps, so it means all that wait.
  static Spool::Requests Oldest(Spool& spool, std::size_t maxRows = 1000) {
    auto [requests, err] = spool.Oldest(maxRows);
    EXPECT_FALSE(err) << err.Message();
    // A structured binding is not moved implicitly on return, so without the move the list would
    // be copied.
    return std::move(requests);
  }

  test::TempDir dir_;
  // Must stay below dir_: members are initialised in the order of declaration, and this one reads
  // the folder's path.
  std::string path_ = dir_.Path() + "/spool.db";
};

TEST_F(SpoolTest, KeptRequestsComeBackExactlyAsStampedInArrivalOrder) {
  const auto plain = Request({"1", "t:21.5", "h:40", "1a", "t:22", "h:41"});
  // Values of several bytes a character, empty values, a reading without values and rows of
  // two times (a request stamped across a second).
  const auto mixed = Request({"2", "t:温度 ü€", "h:", "3", "no value here", "h:1", "4", "t:", "h:°C"},
                             IdempotencyKey{"CN=meter-7,O=plant", "k-1", "d1"});
  // Replaces what Stamp wrote. The first reading takes the later time and the third the earlier
  // one, so a spool that kept a single time, or gave them out in row order, would fail the
  // comparison. The second has no values and needs none.
  mixed->times = {"2027-01-03 10:15:00", "2027-01-03 10:15:01"};
  mixed->readings[0].time = 1;
  mixed->readings[2].time = 0;
  // A keyed request whose every reading lacks values: no row, but its reply counts them.
  const auto noRows = Request({"5", "none", "none"}, IdempotencyKey{"", "k-2", "d2"});
  const auto last = Request({"6", "t:1", "h:2"});
  ASSERT_EQ(noRows->rows, 0U);

  const auto spool = Open();
  EXPECT_EQ(EndsOf(Keep(*spool, {plain.get(), mixed.get()})), (std::vector<End>{End::Spooled, End::Spooled}));
  EXPECT_EQ(EndsOf(Keep(*spool, {noRows.get()})), (std::vector<End>{End::Spooled}));
  // The only Keep here with mayBeStored set, so the flag has to come back on the fourth request
  // and on no other.
  EXPECT_EQ(EndsOf(Keep(*spool, {last.get()}, true)), (std::vector<End>{End::Spooled}));

  const Spool::Requests back = Oldest(*spool);
  ASSERT_EQ(back.size(), 4U);
  const IngestRequest* sent[] = {plain.get(), mixed.get(), noRows.get(), last.get()};
  for (std::size_t i = 0; i < back.size(); ++i) {
    ExpectKeptAs(*back[i], *sent[i]);
    EXPECT_EQ(back[i]->mayBeStored, i == 3) << "kept with mayBeStored " << (i == 3);
    if (i > 0) {
      EXPECT_GT(back[i]->spoolSeq, back[i - 1]->spoolSeq);
    }
  }
  EXPECT_GT(back[0]->spoolBytes, 0);
}

TEST_F(SpoolTest, OldestGivesWholeRequestsWithinMaxRowsAndAtLeastOne) {
  const auto spool = Open();
  // Nothing waiting is an empty list, not an error: the helper checks for that as well.
  EXPECT_TRUE(Oldest(*spool).empty());
  const auto two = Request({"1", "t:a", "h:1", "2", "t:b", "h:2"});
  const auto three = Request({"1", "t:c", "h:1", "2", "t:d", "h:2", "3", "t:e", "h:3"});
  const auto one = Request({"1", "t:f", "h:1"});
  Keep(*spool, {two.get(), three.get(), one.get()});
  // The requests hold 2, 3 and 1 rows, so the running totals are 2, 5 and 6. A bound of 0 or 1
  // still gives the first, or a large request could never leave; 4 stops short of the second, 5
  // takes it exactly, and 6 takes all three.
  const struct {
    std::size_t maxRows;
    std::vector<std::string> ids;
  } cases[] = {
      {0, {two->id}},
      {1, {two->id}},
      {4, {two->id}},
      {5, {two->id, three->id}},
      {6, {two->id, three->id, one->id}},
      {100, {two->id, three->id, one->id}},
  };
  for (const auto& c : cases) EXPECT_EQ(IdsOf(Oldest(*spool, c.maxRows)), c.ids) << "maxRows " << c.maxRows;
}

TEST_F(SpoolTest, RemovedRequestsAreGoneAndContentsFollow) {
  const auto spool = Open();
  // Adds up what the given requests say of themselves and expects the spool's contents to match,
  // then the gauges to match the contents. The oldest time is passed in, as it is not taken from
  // the requests.
  auto expectContents = [&spool](const Spool::Requests& waiting, std::int64_t oldest) {
    SpoolContents expected;
    for (const auto& request : waiting) {
      ++expected.requests;
      expected.rows += static_cast<std::int64_t>(request->rows);
      expected.bytes += request->spoolBytes;
    }
    const SpoolContents contents = spool->Contents();
    EXPECT_EQ(std::tie(contents.requests, contents.rows, contents.bytes, contents.oldestSpooled),
              std::tie(expected.requests, expected.rows, expected.bytes, oldest));
    // What the metrics page shows.
    const Metrics& metrics = ServiceMetrics();
    // Holds values where the check above ties references, since Value() and load() may return
    // temporaries that std::tie cannot bind.
    EXPECT_EQ(std::tuple(metrics.spoolRequests.Value(), metrics.spoolRows.Value(), metrics.spoolBytes.Value(),
                         metrics.spoolOldestSpooled.load()),
              std::tuple(contents.requests, contents.rows, contents.bytes, contents.oldestSpooled));
  };
  expectContents({}, 0);

  const auto first = Request({"1", "t:a", "h:1", "2", "t:b", "h:2"});
  const auto second = Request({"3", "t:c", "h:3"});
  const auto third = Request({"4", "t:d", "h:4", "5", "t:e", "h:5", "6", "t:f", "h:6"});
  const std::int64_t firstKept = LedgerNow();
  Keep(*spool, {first.get()});
  // The second waits a second less than the first, so that the oldest time tells them apart.
  ASSERT_TRUE(test::WaitUntil([&] { return LedgerNow() > firstKept; }));
  const std::int64_t secondKept = LedgerNow();
  Keep(*spool, {second.get(), third.get()});
  Spool::Requests waiting = Oldest(*spool);
  ASSERT_EQ(waiting.size(), 3U);
  expectContents(waiting, firstKept);

  // Leaves 4 of the 6 rows, and the oldest time has to move on from the first Keep to the second.
  ASSERT_FALSE(spool->Remove(std::vector<SpoolPlace>{PlaceOf(*waiting.front())}));
  waiting = Oldest(*spool);
  EXPECT_EQ(IdsOf(waiting), (std::vector<std::string>{second->id, third->id}));
  expectContents(waiting, secondKept);

  ASSERT_FALSE(spool->Remove(PlacesOf(waiting)));
  EXPECT_TRUE(Oldest(*spool).empty());
  expectContents({}, 0);
  // A second spool on the same file, opened while the first is still there, reads the counts from
  // the file and not from the first one's memory.
  EXPECT_EQ(Open()->Contents().requests, 0) << "the file holds them still";
}

TEST_F(SpoolTest, ASpoolOpenedAgainSeesWhatWaitsAndNumbersOnAfterIt) {
  const auto first = Request({"1", "t:a", "h:1"});
  const auto second = Request({"2", "t:b", "h:2", "3", "t:c", "h:3"}, IdempotencyKey{"", "k-2", "d2"});
  const auto third = Request({"4", "t:d", "h:4"});
  // Declared outside the block so that it outlives the first spool, which is closed at the block's
  // end.
  Spool::Requests before;
  {
    const auto spool = Open();
    Keep(*spool, {first.get(), second.get(), third.get()});
    before = Oldest(*spool);
    ASSERT_EQ(before.size(), 3U);
    // The first out: fewer wait than the last one's number.
    ASSERT_FALSE(spool->Remove(std::vector<SpoolPlace>{PlaceOf(*before.front())}));
  }
  const auto spool = Open();
  const SpoolContents contents = spool->Contents();
  // The second request's 2 rows and the third's 1 make 3; the removed first no longer counts.
  EXPECT_EQ(std::tie(contents.requests, contents.rows, contents.bytes),
            std::tuple(2, 3, before[1]->spoolBytes + before[2]->spoolBytes));
  EXPECT_GT(contents.oldestSpooled, 0);
  const Spool::Requests again = Oldest(*spool);
  ASSERT_EQ(again.size(), 2U);
  ExpectKeptAs(*again[0], *second);
  ExpectKeptAs(*again[1], *third);
  // Sequence numbers are kept, not given out anew on opening.
  EXPECT_EQ(SeqsOf(again), (std::vector<std::int64_t>{before[1]->spoolSeq, before[2]->spoolSeq}));
  // The third was sent without a key, so the spool made one with a random part. Made afresh on
  // each opening, it would let the same request go out under two keys.
  EXPECT_EQ(std::tie(again[1]->key->scope, again[1]->key->key, again[1]->key->bodyDigest),
            std::tie(before[2]->key->scope, before[2]->key->key, before[2]->key->bodyDigest))
      << "the key an unkeyed request is forwarded under";

  const auto fourth = Request({"5", "t:e", "h:5"});
  // Carries the second request's key, kept before the spool was opened again, so the replay must
  // be found in the file.
  const auto resent = Request({"2", "t:b", "h:2"}, second->key);
  EXPECT_EQ(EndsOf(Keep(*spool, {fourth.get(), resent.get()})), (std::vector<End>{End::Spooled, End::Replayed}));
  const Spool::Requests all = Oldest(*spool);
  EXPECT_EQ(IdsOf(all), (std::vector<std::string>{second->id, third->id, fourth->id}));
  ASSERT_EQ(all.size(), 3U);
  // Numbering on from the count of waiting requests would fail here: with numbers 1, 2 and 3 and
  // the first removed, two wait, and the next would be 3 again.
  EXPECT_GT(all[2]->spoolSeq, before[2]->spoolSeq);
}

TEST_F(SpoolTest, AKeyKeptTwiceIsAnsweredFromTheSpoolAndKeptOnce) {
  const auto spool = Open();
  const IdempotencyKey key{"CN=meter-7", "k-1", "d1"};
  const auto kept = Request({"1", "t:a", "h:1", "2", "no value", "h:2"}, key);
  ASSERT_EQ(EndsOf(Keep(*spool, {kept.get()})), (std::vector<End>{End::Spooled}));

  // Its lines differ from the kept request's, but the digest "d1" is the same, and the digest is
  // what tells a replay from a reused key.
  const auto sameBody = Request({"9", "t:z", "h:9"}, key);
  const auto otherBody = Request({"9", "t:z", "h:9"}, IdempotencyKey{key.scope, key.key, "d2"});
  const auto otherScope = Request({"9", "t:z", "h:9"}, IdempotencyKey{"CN=meter-8", key.key, "d1"});
  const auto unkeyed = Request({"9", "t:z", "h:9"});
  // A key new to the spool twice in one Keep: the second finds the first.
  const auto newKey = Request({"8", "t:y", "h:8"}, IdempotencyKey{"", "k-3", "d3"});
  const auto newKeyAgain = Request({"8", "t:y", "h:8"}, IdempotencyKey{"", "k-3", "d3"});
  const std::vector<StoreOutcome> outcomes =
      Keep(*spool, {sameBody.get(), otherBody.get(), otherScope.get(), unkeyed.get(), newKey.get(), newKeyAgain.get()});
  EXPECT_EQ(EndsOf(outcomes),
            (std::vector<End>{End::Replayed, End::KeyReused, End::Spooled, End::Spooled, End::Spooled, End::Replayed}));
  // Comes from the kept request, which had one reading without values. All readings of the request
  // sent now have theirs, so a reply made from it would have no "failed".
  EXPECT_EQ(outcomes[0].reply, R"({"code":0,"failed":1})") << "the first request's reply";
  EXPECT_EQ(outcomes[5].reply, R"({"code":0})");

  const Spool::Requests waiting = Oldest(*spool);
  EXPECT_EQ(IdsOf(waiting), (std::vector<std::string>{kept->id, otherScope->id, unkeyed->id, newKey->id}));
  ASSERT_EQ(waiting.size(), 4U);
  ExpectKeptAs(*waiting[0], *kept);
  // One row each from the four that were kept; the replays and the reused key add none.
  EXPECT_EQ(spool->Contents().rows, 4);
}

TEST_F(SpoolTest, ARequestPastTheSizeBoundIsRefusedAndTheRestOfItsKeepKept) {
  const auto small = Request({"1", "t:a", "h:1"});
  const auto large = Request({"2", "t:" + std::string(2000, 'x'), "h:2"});
  const auto alsoSmall = Request({"3", "t:b", "h:3", "4", "t:c", "h:4"});
  const auto late = Request({"5", "t:d", "h:5"});
  // What each counts for, from a spool of its own.
  std::int64_t smallBytes = 0;
  std::int64_t alsoSmallBytes = 0;
  {
    // On a file of its own, so that measuring leaves nothing in the spool under test. The bound
    // below relies on a request counting for the same bytes in both.
    Spool measure(SpoolOptions{dir_.Path() + "/measure.db"});
    Keep(measure, {small.get(), alsoSmall.get()});
    const Spool::Requests measured = Oldest(measure);
    ASSERT_EQ(measured.size(), 2U);
    smallBytes = measured[0]->spoolBytes;
    alsoSmallBytes = measured[1]->spoolBytes;
  }

  // Room for exactly the two small ones.
  const auto spool = Open(smallBytes + alsoSmallBytes);
  // The large one sits in the middle, so its refusal must neither stop the Keep nor use up room:
  // the third still fits, to the last byte.
  const std::vector<StoreOutcome> outcomes = Keep(*spool, {small.get(), large.get(), alsoSmall.get()});
  EXPECT_EQ(EndsOf(outcomes), (std::vector<End>{End::Spooled, End::CannotServe, End::Spooled}));
  EXPECT_TRUE(outcomes[1].err.Is(toolkit::db::ErrCodeCannotServe));
  EXPECT_NE(outcomes[1].err.Message().find("is full"), std::string::npos) << outcomes[1].err.Message();
  EXPECT_EQ(IdsOf(Oldest(*spool)), (std::vector<std::string>{small->id, alsoSmall->id}));
  EXPECT_EQ(spool->Contents().bytes, smallBytes + alsoSmallBytes);

  EXPECT_FALSE(spool->Accepting()) << "full to the byte";
  EXPECT_EQ(EndsOf(Keep(*spool, {late.get()})), (std::vector<End>{End::CannotServe}));
  // Frees the first small request's bytes. The late one has a single reading with values of the
  // same length, so it fits in their place.
  ASSERT_FALSE(spool->Remove(std::vector<SpoolPlace>{PlaceOf(*Oldest(*spool).front())}));
  EXPECT_TRUE(spool->Accepting());
  EXPECT_EQ(EndsOf(Keep(*spool, {late.get()})), (std::vector<End>{End::Spooled}));
}

// A spool whose file cannot be made refuses every request, and is tried again on the next
// Keep: it takes requests once its folder is there.
TEST_F(SpoolTest, ASpoolThatCannotBeWrittenRefusesEveryRequestUntilItCanBe) {
  const struct {
    const char* name;
    bool parentIsAFile;
  } cases[] = {{"parent a regular file", true}, {"parent missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = dir_.Path() + "/" + (c.parentIsAFile ? "file" : "missing");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the spool tries its path.
    if (c.parentIsAFile) std::ofstream(parent) << "not a folder";
    Spool spool(SpoolOptions{parent + "/spool.db"});
    EXPECT_FALSE(spool.Accepting());
    const auto one = Request({"1", "t:a", "h:1"});
    const auto two = Request({"2", "t:b", "h:2"}, IdempotencyKey{"", "k", "d"});
    const std::vector<StoreOutcome> outcomes = Keep(spool, {one.get(), two.get()});
    EXPECT_EQ(EndsOf(outcomes), (std::vector<End>{End::CannotServe, End::CannotServe}));
    for (const StoreOutcome& outcome : outcomes) {
      EXPECT_TRUE(outcome.err.Is(toolkit::db::ErrCodeCannotServe));
      EXPECT_NE(outcome.err.Message().find(parent + "/spool.db cannot be written"), std::string::npos)
          << outcome.err.Message();
    }
    // Called on the spool directly because the fixture's helper expects no error; second is the
    // error.
    EXPECT_TRUE(spool.Oldest(10).second);
    EXPECT_EQ(spool.Contents().requests, 0);
    EXPECT_FALSE(spool.Accepting());

    // Serves both cases: it deletes the regular file, and for a missing path returns false without
    // throwing. The folder can then be made under the same name.
    std::filesystem::remove(parent);
    std::filesystem::create_directory(parent);
    // The same Spool object, not one opened again, has to recover. Only the request of this Keep
    // is there afterwards: those refused earlier left nothing behind.
    EXPECT_EQ(EndsOf(Keep(spool, {one.get()})), (std::vector<End>{End::Spooled}));
    EXPECT_TRUE(spool.Accepting());
    EXPECT_EQ(IdsOf(Oldest(spool)), (std::vector<std::string>{one->id}));
  }
}

}  // namespace
}  // namespace app
