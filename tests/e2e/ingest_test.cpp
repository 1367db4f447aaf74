// The ingestion endpoint end to end: the built service over HTTP on 127.0.0.1, storing
// into real SQLite files and PostgreSQL databases, natively and through ODBC ("adodb").
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/backend_test.h"
#include "e2e/ingest_service.h"
#include "e2e/test_database.h"
#include "support/process.h"

namespace {

using e2e::DataBody;
using e2e::DeviceRow;
using e2e::IngestService;
using e2e::TestDatabase;

// An offset other than 0, so that a row stored without it would show up: address FF is expected as
// sid 1000 + 255 = 1255.
constexpr std::int64_t kSidOffset = 1000;
// Two complete groups of three lines (address, first value, second value), so each post of it adds
// two rows. There is no LF at the end; a test that appends lines has to bring its own.
const std::string kSixLines = "0010:temp\nt:21.5\nh:40.2\n0011:temp\nt:22.5\nh:41.2";

// Puts an LF between the lines and none after the last: {"1:a", "t:1"} gives "1:a\nt:1". The
// separator depends on out being non-empty, so the first line must not be empty.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// A service on a database of the parameter's backend with the shipped schema.
class IngestBackendTest : public e2e::BackendTest {
 protected:
  IngestBackendTest() : BackendTest(kSidOffset) {}
};

// Sends all cases as one request, because the batch id is expected to be shared by the groups of a
// request, while every row still needs an id of its own.
TEST_P(IngestBackendTest, StoresEveryGroupOfARequestExactlyInOneBatch) {
  struct Case {
    std::string address, value1, value2;
    std::int64_t sid;
    std::string fval1, fval2;
  };
  // The address is what stands before the first colon, trimmed and read in base 16; an empty one
  // counts as 0. In "0x10" the x is worth 65 at the 256 place, so the sid is 1000 + 16640 + 16 =
  // 17656. A value is what follows the first colon of its line, trimmed at both ends only:
  // "time:12:30:45" gives "12:30:45", and inner blanks stay.
  const std::vector<Case> cases = {
      {"FF:temp", "t:21.5", "h:40.2", kSidOffset + 255, "21.5", "40.2"},
      {"ff", "t:1", "h:2", kSidOffset + 255, "1", "2"},
      {"0x10:x", "t:3", "h:4", kSidOffset + 65 * 256 + 16, "3", "4"},  // x counts 120 - 55
      {":nothing", "t:5", "h:6", kSidOffset, "5", "6"},
      {" \t1A \r", "t: \t inner  blanks \t\r", "h:\r", kSidOffset + 26, "inner  blanks", ""},
      {"1B", "time:12:30:45", "h:a:b:", kSidOffset + 27, "12:30:45", "a:b:"},
      {"1C", "t:back\\slash", "h:it's \"quoted\"", kSidOffset + 28, "back\\slash", "it's \"quoted\""},
      {"1D", "t:温度 25℃", "h:O'Brien\\'", kSidOffset + 29, "温度 25℃", "O'Brien\\'"},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.insert(lines.end(), {c.address, c.value1, c.value2});
  ASSERT_TRUE(service_.Start()) << service_.Logs();

  auto reply = service_.Post(DataBody(Join(lines)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"code":0})");
  EXPECT_EQ(reply->Header("Content-Type"), "application/json");

  const std::vector<DeviceRow> rows = db_->DeviceRows();
  ASSERT_EQ(rows.size(), cases.size());
  std::vector<std::tuple<std::int64_t, std::string, std::string>> got, want;
  std::set<std::string> fids;
  for (const DeviceRow& row : rows) {
    got.emplace_back(row.fsid, row.fval1, row.fval2);
    fids.insert(row.fid);
    EXPECT_TRUE(std::regex_match(row.fid, std::regex("[0-9A-Z]{24}"))) << row.fid;
    EXPECT_TRUE(std::regex_match(row.ftime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << row.ftime;
    // Comparing with the first row is enough to show a single batch; the ASSERT on the row count
    // above guarantees that rows[0] exists.
    EXPECT_EQ(row.fbatchid, rows[0].fbatchid);
  }
  for (const Case& c : cases) want.emplace_back(c.sid, c.fval1, c.fval2);
  // Both sides are sorted, so the comparison does not depend on the order in which the rows are
  // read back. Two cases share sid 1255 and are told apart by their values.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The set drops duplicates, so its size equals the number of cases only when no two rows have
  // the same id.
  EXPECT_EQ(fids.size(), cases.size());
  EXPECT_TRUE(std::regex_match(rows[0].fbatchid, std::regex(R"(\d+_\d{12})"))) << rows[0].fbatchid;
  EXPECT_EQ(e2e::EmptyLines(service_.Stdout()), 0);  // standard output is a file
}

TEST_P(IngestBackendTest, AGroupRefusedByTheDatabaseIsLostAndTheOthersAreStored) {
  ASSERT_TRUE(service_.Start()) << service_.Logs();
  // 65 characters are more than a value column is expected to take. The text goes into the first
  // value of group 2 and the second value of group 3, so the limit of both columns is tested.
  const std::string tooLong(65, 'x');
  auto reply = service_.Post(DataBody(Join({"1:a", "t:first", "h:1", "2:b", "t:" + tooLong, "h:2", "3:c", "t:third",
                                            "h:" + tooLong, "4:d", "t:fourth", "h:4"})));
  ASSERT_TRUE(reply);
  // The code stays 0 although groups were lost; "failed" carries their number, here groups 2 and
  // 3.
  EXPECT_EQ(reply->body, R"({"code":0,"failed":2})");
  const std::vector<DeviceRow> rows = db_->DeviceRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].fval1, "first");
  EXPECT_EQ(rows[1].fval1, "fourth");
  EXPECT_TRUE(service_.LogsContain("err:")) << service_.Logs();
  EXPECT_TRUE(service_.LogsContain("value too long")) << service_.Logs();
  EXPECT_EQ(e2e::EmptyLines(service_.Stdout()), 0);  // standard output is a file

  // The connection that met the refusal serves the next request as usual.
  reply = service_.Post(DataBody(kSixLines));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":0})");
  // The two rows that survived the first request plus the two of this one.
  EXPECT_EQ(db_->CountRows(), 4);
}

// Repeats each test of the suite for every backend; the lambda puts the backend's name into the
// test name, where gtest needs it to be unique.
INSTANTIATE_TEST_SUITE_P(Backends, IngestBackendTest, ::testing::ValuesIn(e2e::AllBackends()),
                         [](const auto& info) { return info.param.name; });

// The embedded default: SQLite through its native driver.
class IngestSqliteTest : public IngestBackendTest {
 protected:
  // The service is started only after the base class has done its setup. A failed ASSERT here
  // keeps gtest from running the test body, so the tests of this suite can post at once.
  void SetUp() override {
    IngestBackendTest::SetUp();
    ASSERT_TRUE(service_.Start()) << service_.Logs();
  }
};

// Seven and eight lines hold two whole groups each. The one or two lines left over are dropped
// without being counted as "failed", since a group is judged only once it has its three lines.
TEST_P(IngestSqliteTest, LinesOfAnIncompleteLastGroupAreIgnored) {
  std::int64_t expected = 0;
  for (const std::string extra : {"\n0012:temp", "\n0012:temp\nt:1"}) {
    auto reply = service_.Post(DataBody(kSixLines + extra));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"code":0})");
    // Both rounds store into the same database, so the expected count grows from 2 to 4.
    expected += 2;
    EXPECT_EQ(db_->CountRows(), expected) << extra;
  }
}

// What matters is that the body is readable: blanks, JSON that is no object, "data" that is absent
// or no text, and text of fewer than three lines all get code 0, not 400. In the raw strings \n
// stays two characters, which JSON then reads as a line feed.
TEST_P(IngestSqliteTest, BodiesWithoutReadingsStoreNothingAndAnswerZero) {
  for (const std::string body :
       {"", " \r\n\t ", "42", "true", R"("0010:temp\nt:1\nh:2")", "[1,2]", "{}", R"({"data":5})", R"({"data":""})",
        R"({"data":"FF\nt:1"})", R"({"data":null})", R"({"other":"FF\nt:1\nh:2"})"}) {
    auto reply = service_.Post(body);
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ(reply->status, 200) << body;
    EXPECT_EQ(reply->body, R"({"code":0})") << body;
  }
  EXPECT_EQ(db_->CountRows(), 0);
}

// Each is answered {"code":400} and logged with the peer and the fault, quoted.
TEST_P(IngestSqliteTest, UnreadableBodiesAnswer400AreLoggedAndStoreNothing) {
  const std::string readings = DataBody(kSixLines);
  struct Case {
    const char* name;
    std::string body;
    std::string logged;  // what follows the peer's port in the log line
  };
  const std::string logged = R"(的请求体无法解析,未保存:")";
  // The expected log texts quote the unread rest of the body, cut after 32 bytes: with the byte
  // order mark that is 3 + 29 bytes. Quotes, backslashes and control characters appear escaped.
  // The position of the invalid UTF-8 byte counts from 0: 22 bytes stand before \xFF. Cutting two
  // characters off the readings removes the closing quote and brace, which leaves the string open.
  const Case cases[] = {
      {"truncated", readings.substr(0, readings.size() - 2),
       logged + R"(解析在数据\"0010:temp\\nt:21.5\\nh:40.2\\n0011处发生错误：缺少字符串结束\"")"},
      {"invalid UTF-8", "{\"data\":\"0010:temp\\nt:\xFF\\nh:1\"}", logged + R"(请求体第22字节处不是有效的UTF-8")"},
      {"raw control character", "{\"data\":\"0010:temp\\nt:1\x01\\nh:1\"}",
       logged + R"(解析在数据\x01\\nh:1\"}处发生错误：未知的错误")"},
      {"byte order mark", "\xEF\xBB\xBF" + readings,
       logged + "解析在数据\xEF\xBB\xBF" + R"({\"data\":\"0010:temp\\nt:21.5\\nh处发生错误：无效的Json格式")"},
      {"text after the object", readings + "\n{}", logged + R"(解析在数据{}处发生错误：未知的错误")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = service_.Post(c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"code":400})");
    EXPECT_TRUE(service_.LogsContain(c.logged)) << service_.Logs();
  }
  // Taken after the loop has waited for each case's line, so the background logger has written
  // them all. It needs a name because the regex iterators point into it.
  const std::string logs = service_.Logs();
  const std::regex peer(R"(来自127\.0\.0\.1:\d+的请求体无法解析)");
  // Counts the matches: one log line per refused body, no more.
  EXPECT_EQ(std::distance(std::sregex_iterator(logs.begin(), logs.end(), peer), std::sregex_iterator()),
            static_cast<std::ptrdiff_t>(std::size(cases)));
  EXPECT_EQ(db_->CountRows(), 0);
  EXPECT_EQ(e2e::EmptyLines(service_.Stdout()), 0);
}

// Group 2 lacks the colon in its second line, group 3 in its third, so either value line can spoil
// a group. The log numbers groups from 1.
TEST_P(IngestSqliteTest, AGroupWithoutValueIsNotStoredAndCounted) {
  auto reply = service_.Post(DataBody(Join({"1:a", "t:first", "h:1", "2:b", "no value", "h:2", "3:c", "t:3", "4"})));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":0,"failed":2})");
  const std::vector<DeviceRow> rows = db_->DeviceRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fval1, "first");
  EXPECT_TRUE(service_.LogsContain("第2组数据缺少\":\",未保存")) << service_.Logs();
  EXPECT_TRUE(service_.LogsContain("第3组数据缺少\":\",未保存")) << service_.Logs();
}

// 32 clients with 50 requests of two groups each make 1600 batches and 3200 rows. A lost, repeated
// or mixed-up store would change the row count, the number of distinct ids or the size of a batch.
TEST_P(IngestSqliteTest, ConcurrentClientsHaveEveryRowStoredOnce) {
  constexpr int kClients = 32;
  constexpr int kRequests = 50;
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      // Each thread has its own client; the threads share only the atomic counter.
      test::HttpClient client(service_.Port());
      for (int i = 0; i < kRequests; ++i) {
        auto reply = client.Do("POST", e2e::kIngestPath, DataBody(kSixLines));
        if (reply && reply->body == R"({"code":0})") ++acknowledged;
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(acknowledged.load(), kClients * kRequests);
  const std::vector<DeviceRow> rows = db_->DeviceRows();
  ASSERT_EQ(rows.size(), 2u * kClients * kRequests);
  std::set<std::string> fids;
  std::map<std::string, int> batches;
  for (const DeviceRow& row : rows) {
    fids.insert(row.fid);
    ++batches[row.fbatchid];
  }
  EXPECT_EQ(fids.size(), rows.size());
  EXPECT_EQ(batches.size(), static_cast<std::size_t>(kClients * kRequests));
  for (const auto& [batch, count] : batches) EXPECT_EQ(count, 2) << batch;
}

INSTANTIATE_TEST_SUITE_P(Default, IngestSqliteTest, ::testing::Values(e2e::AllBackends()[0]),
                         [](const auto& info) { return info.param.name; });

// Several instances storing into one database: each numbers its batches in a range of its own.
class IngestInstanceTest : public IngestBackendTest {};

// 18446 is followed by fifteen digits: twelve zeros and a three-digit count after two requests.
// The range starts at 18446 * 10^15, which still fits an unsigned 64-bit number (at most
// 18446744073709551615); 18447 * 10^15 would not.
TEST_P(IngestInstanceTest, TheLastInstanceNumbersItsBatchesInItsOwnRange) {
  service_.WriteAppConfig("", R"("service":{"instance":18446})");
  ASSERT_TRUE(service_.Start()) << service_.Logs();
  for (int i = 0; i < 2; ++i) {
    auto reply = service_.Post(DataBody(kSixLines));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->body, R"({"code":0})");
  }
  const std::vector<DeviceRow> rows = db_->DeviceRows();
  ASSERT_EQ(rows.size(), 4u);
  std::set<std::string> batches;
  for (const DeviceRow& row : rows) {
    batches.insert(row.fbatchid);
    EXPECT_TRUE(std::regex_match(row.fbatchid, std::regex(R"(18446000000000000\d{3}_\d{12})"))) << row.fbatchid;
  }
  EXPECT_EQ(batches.size(), 2u);
}

TEST_P(IngestInstanceTest, AnInstanceOutOfRangeKeepsTheServiceFromStarting) {
  // The nearest values outside the accepted range, one at each end.
  for (const std::string instance : {"-1", "18447"}) {
    service_.WriteAppConfig("", R"("service":{"instance":)" + instance + "}");
    std::filesystem::remove_all(service_.Folder() + "/log");  // so the dump read is this run's
    // Run directly instead of through Start(), which waits for a connection; this process is
    // expected to end by itself within kRunEnds.
    test::Process process(INGEST_BINARY, service_.Folder());
    ASSERT_TRUE(process.Wait(e2e::kRunEnds)) << instance;
    EXPECT_EQ(test::Process::ReadAll(e2e::FatalDump(service_.Folder())),
              "service.instance must be a whole number from 0 to 18446")
        << instance;
  }
}

INSTANTIATE_TEST_SUITE_P(Default, IngestInstanceTest, ::testing::Values(e2e::AllBackends()[0]),
                         [](const auto& info) { return info.param.name; });

// Without a usable datasource every request answers 503 and keeps nothing.
TEST(IngestFailureTest, WithoutAUsableDatabaseRequestsAnswer503AndKeepNothing) {
  struct Case {
    const char* name;
    std::string datasource;  // the datasource file, none when empty
    bool schema;
    std::string error;
  };
  // Each case breaks a different step: no file, a file without "main", a driver left out (the
  // error then names mysql), and a database without the table.
  const std::vector<Case> cases = {
      {"no datasource file", "", false, "err:Datasource[main] not config!"},
      {"no datasource main", e2e::DatasourceFile("other", "sqlite3", "ingest.db"), true,
       "err:Datasource[main] not config!"},
      {"unknown driver", e2e::DatasourceFile("main", "", "ingest.db"), true, "err:sql: unknown driver \"mysql\""},
      {"missing table", e2e::DatasourceFile("main", "sqlite3", "ingest.db"), false, "err:no such table: device_rt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service and folder for each case, so no file or log line of an earlier case can
    // satisfy a later one.
    IngestService service;
    std::string reason;
    auto db = TestDatabase::Make(e2e::AllBackends()[0], service.Folder(), reason);
    if (c.schema) {
      ASSERT_FALSE(db->ApplySchema());
    }
    if (!c.datasource.empty()) service.WriteDatasourceFile(c.datasource);
    ASSERT_TRUE(service.Start()) << service.Logs();
    // Asked twice to show that the failure is answered the same way again, not only on first use.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto reply = service.Post(DataBody(kSixLines));
      ASSERT_TRUE(reply);
      // The failure is reported in the body; the HTTP status remains 200.
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, R"({"code":503})");
    }
    EXPECT_TRUE(service.LogsContain(c.error)) << service.Logs();
    EXPECT_EQ(e2e::EmptyLines(service.Stdout()), 0);
    // Without the schema there is no table to count.
    if (c.schema) {
      EXPECT_EQ(db->CountRows(), 0);
    }
  }
}

// Decided before the database is asked: with none to ask, an unreadable body still gets 400.
TEST(IngestFailureTest, AnUnreadableBodyIsAnswered400WithoutADatabase) {
  IngestService service;
  ASSERT_TRUE(service.Start()) << service.Logs();
  auto reply = service.Post("{\"data\":");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":400})");
  // The same service answers a readable body with 503, which proves that the 400 above came
  // without a usable database.
  reply = service.Post(DataBody(kSixLines));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":503})");
}

}  // namespace
