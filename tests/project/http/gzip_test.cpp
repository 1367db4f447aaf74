// Compressed request bodies: Gunzip's cap and faults, and the server's replies over loopback.
#include <gtest/gtest.h>
#include <zlib.h>

#include "project/http/gunzip.h"
#include "project/http/server/server_metrics.h"
#include "support/http_client.h"
#include "test_server.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::TestServer;

// Compresses in a single deflate call. That works because the output buffer has the worst-case
// size from deflateBound, so Z_FINISH reaches Z_STREAM_END at once; the buffer is then cut to the
// bytes written.
std::string GzipOf(const std::string& plain) {
  z_stream zs{};
  // Window bits of 16 + 15 = 31: the 15 is the largest window, and the added 16 makes zlib write a
  // gzip header and trailer in place of its own zlib wrapper.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the stream's settings, so it is asked for only after deflateInit2.
  std::string out(deflateBound(&zs, plain.size()), '\0');
  // zlib declares next_in without const by default; deflate only reads from it, so the caller's
  // string stays unchanged.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(GunzipTest, InflatesWithinTheCapAndNamesFaults) {
  const std::string text = R"({"data":"1:2\n3:4\n5:6"})";
  const std::string gz = GzipOf(text);
  struct Case {
    std::string name;
    std::string input;
    std::size_t limit;
    GunzipResult result;
    std::string output;
  };
  // The text is 24 bytes, as each \n in the raw string is two characters, so the limits tried
  // around it are 24 and 23. The cut of 6 bytes falls inside gzip's 8-byte trailer: all the
  // compressed data is there, yet the result must be kCorrupt. Members joined end to end inflate
  // to joined text, while other bytes after a member are a fault.
  const Case cases[] = {
      {"one member", gz, 1024, GunzipResult::kOk, text},
      {"exactly the limit", gz, text.size(), GunzipResult::kOk, text},
      {"one byte over", gz, text.size() - 1, GunzipResult::kTooLarge, ""},
      {"two members", gz + GzipOf("tail"), 1024, GunzipResult::kOk, text + "tail"},
      {"empty", "", 10, GunzipResult::kOk, ""},
      {"not gzip", text, 1024, GunzipResult::kCorrupt, ""},
      {"cut short", gz.substr(0, gz.size() - 6), 1024, GunzipResult::kCorrupt, ""},
      {"trailing bytes", gz + "xyz", 1024, GunzipResult::kCorrupt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(Gunzip(c.input, c.limit, out), c.result);
    // The output is compared only on success; what a refused input leaves in out is not fixed by
    // this test.
    if (c.result == GunzipResult::kOk) {
      EXPECT_EQ(out, c.output);
    }
  }
}

// The handler echoes the Content-Encoding it sees, a bar and the body, so one reply shows both
// whether the body was inflated and whether the header was removed. Each test starts its own
// server as a local, which is gone before the mux and the counter here are destroyed.
class GzipServerTest : public ::testing::Test {
 protected:
  GzipServerTest() {
    mux.HandleFunc("/data", [this](ResponseWriter& w, const Request& r) {
      ++handled;
      w.Write(r.Headers.Get("Content-Encoding") + "|" + r.Body);
    });
  }
  ServerOptions Options(bool acceptGzip) {
    ServerOptions options;
    options.Router = &mux;
    options.ReadTimeout = 10s;
    options.WriteTimeout = 10s;
    // 1 MiB, which has to hold for the inflated size as well as for the bytes sent.
    options.MaxBodySize = 1 << 20;
    options.AcceptGzip = acceptGzip;
    return options;
  }
  ServeMux mux;
  // Atomic because handlers add to it on the server's threads while the test reads it.
  std::atomic<int> handled{0};
};

TEST_F(GzipServerTest, BodiesAreInflatedBeforeTheHandlerWithinTheLimit) {
  TestServer server(Options(true));
  HttpClient client(server.Port());
  const test::HeaderList gzip = {{"Content-Encoding", "gzip"}};

  auto response = client.Do("POST", "/data", GzipOf("hello readings"), gzip);
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "|hello readings");

  // With gzip accepted, a body without a coding still passes through unchanged.
  EXPECT_EQ(client.Do("POST", "/data", "plain", {})->body, "|plain");

  const std::string bomb = GzipOf(std::string(10 << 20, '\0'));  // 10 MB of zeros, about 10 KB sent
  // Secures the premise of the next check: under 64 KiB is sent against a limit of 1 MiB, so the
  // 413 can come only from the inflated size.
  ASSERT_LT(bomb.size(), 64u << 10);
  response = client.Do("POST", "/data", bomb, gzip);
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->status, 413);

  response = client.Do("POST", "/data", "definitely not gzip", gzip);
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->status, 400);
  // The two 200 replies account for both calls; the oversized and the corrupt body never reached
  // the handler.
  EXPECT_EQ(handled.load(), 2);
}

// What reaches the handler, or the refusal, for each coding with the setting on and off.
TEST_F(GzipServerTest, CodingsOtherThanIdentityAndAcceptedGzipAre415) {
  const std::string gz = GzipOf("x");
  struct Case {
    const char* name;
    bool acceptGzip;
    test::HeaderList headers;
    std::string body;
    int status;
    std::string reply;  // the handler's echo; for a refusal its Accept-Encoding
  };
  // The codings of a request count as one list, whether in one field or several. Names match in
  // any case, x-gzip stands for gzip, and identity beside gzip changes nothing, but a second real
  // coding is refused even when it is gzip again. An inflated request loses its header and echoes
  // "|x"; plain identity keeps it and echoes "identity|x".
  const Case cases[] = {
      {"gzip, setting off", false, {{"Content-Encoding", "gzip"}}, gz, 415, "identity"},
      {"deflate, setting off", false, {{"Content-Encoding", "deflate"}}, "x", 415, "identity"},
      {"identity, setting off", false, {{"Content-Encoding", "identity"}}, "x", 200, "identity|x"},
      {"deflate", true, {{"Content-Encoding", "deflate"}}, "x", 415, "gzip, identity"},
      {"br", true, {{"Content-Encoding", "br"}}, "x", 415, "gzip, identity"},
      {"gzip twice", true, {{"Content-Encoding", "gzip, gzip"}}, GzipOf(gz), 415, "gzip, identity"},
      {"gzip and deflate fields",
       true,
       {{"Content-Encoding", "gzip"}, {"Content-Encoding", "deflate"}},
       gz,
       415,
       "gzip, identity"},
      {"upper case", true, {{"Content-Encoding", "GZIP"}}, gz, 200, "|x"},
      {"x-gzip", true, {{"Content-Encoding", "x-gzip"}}, gz, 200, "|x"},
      {"identity around gzip", true, {{"Content-Encoding", "identity , gzip"}}, gz, 200, "|x"},
      {"identity", true, {{"Content-Encoding", "identity"}}, "x", 200, "identity|x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counters run on from case to case, so each case compares with a reading taken just
    // before it.
    const int handledBefore = handled.load();
    const std::uint64_t refusedBefore = project::http::ServerMetrics().Requests(415).Value();
    // The gzip setting is part of the server's options, so each case needs a server of its own.
    TestServer server(Options(c.acceptGzip));
    auto response = HttpClient(server.Port()).Do("POST", "/data", c.body, c.headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 415) {
      EXPECT_EQ(response->Header("Accept-Encoding"), c.reply);
      EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(handled.load(), handledBefore);
      EXPECT_EQ(project::http::ServerMetrics().Requests(415).Value(), refusedBefore + 1);
    } else {
      EXPECT_EQ(response->body, c.reply);
    }
  }
}

// With gzip off, a br coding gets 415 on /data, but the two operational pages must still answer,
// so that a probe or scrape is not lost to a header.
TEST_F(GzipServerTest, HealthAndMetricsAnswerWhateverTheCoding) {
  ServerOptions options = Options(false);
  options.HealthPath = "/healthz";
  options.MetricsPath = "/metrics";
  TestServer server(options);
  for (const char* path : {"/healthz", "/metrics"}) {
    auto response = HttpClient(server.Port()).Do("GET", path, {}, {{"Content-Encoding", "br"}});
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, 200) << path;
  }
}

}  // namespace
}  // namespace project::http
