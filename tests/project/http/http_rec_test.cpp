// The request record: body decoding, the JSON reply forms on the wire, the once-only rule
// and the extension points around a written reply.
#include "project/http/http_rec.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/http_client.h"
#include "test_server.h"

namespace project::http {
namespace {

using toolkit::base::Any;

// Drives HttpRec in two ways. Rows of the table below become paths on a server shared by the whole
// suite; a row's function replies through a record made from the live writer and request, and the
// client compares the bytes received. The HttpRecTest cases need no server: they build the record
// over a writer and request held by the fixture and look at its flag, hooks and output. In both,
// the first call of ResponseJSONValues claims the reply and later ones have no effect.
struct ReplyCase {
  const char* name;
  std::function<void(HttpRec&)> reply;
  std::string body;
  bool jsonHeader;
};

// A single text or byte value goes out as it is, unquoted and unchecked; a single number writes
// nothing, not even the header; several values are read as key and value pairs.
const ReplyCase kReplyCases[] = {
    {"CodePair", [](HttpRec& rec) { rec.ResponseJSONValues("code", 0); }, R"({"code":0})", true},
    {"NoValues", [](HttpRec& rec) { rec.ResponseJSONValues(); }, "{}", true},
    {"OneText", [](HttpRec& rec) { rec.ResponseJSONValues("not json at all"); }, "not json at all", true},
    {"OneInteger", [](HttpRec& rec) { rec.ResponseJSONValues(5); }, "", false},
    {"OneBytes",
     [](HttpRec& rec) {
       rec.ResponseJSONValues(toolkit::base::Bytes{'[', '1', ']'});
     },
     "[1]", true},
    {"OneSuperValue",
     [](HttpRec& rec) {
       auto [value, err] = project::json::NewSVFromBuf(R"({"a": [1, "x"]})");
       rec.ResponseJSONValues(value);
     },
     R"({"a":[1,"x"]})", true},
    {"OnlyTheFirstReply",
     [](HttpRec& rec) {
       rec.ResponseJSONValues("code", 0);
       rec.ResponseJSONValues("code", 503);
       rec.ResponseJSONValues("second");
     },
     R"({"code":0})", true},
    {"PairsAfterValuesSetBefore",
     [](HttpRec& rec) {
       rec.SetValues(std::vector<Any>{"a", 1});
       rec.ResponseJSONValues("code", 503, "msg", "中文");
     },
     R"({"a":1,"code":503,"msg":"\u4E2D\u6587"})", true},
};

class ReplyOnTheWire : public ::testing::TestWithParam<ReplyCase> {
 protected:
  static void SetUpTestSuite() {
    mux = new ServeMux();
    for (const ReplyCase& c : kReplyCases) {
      mux->HandleFunc(std::string("/") + c.name, [&c](ResponseWriter& w, const Request& r) {
        HttpRec rec = NewHttpRec(w, r);
        c.reply(rec);
      });
    }
    ServerOptions options;
    options.Router = mux;
    server = new test::TestServer(options);
  }
  static void TearDownTestSuite() {
    // The server goes first, as it still routes through the mux.
    delete server;
    delete mux;
  }
  static ServeMux* mux;
  static test::TestServer* server;
};
ServeMux* ReplyOnTheWire::mux = nullptr;
test::TestServer* ReplyOnTheWire::server = nullptr;

TEST_P(ReplyOnTheWire, HasTheExactBodyAndHeader) {
  const ReplyCase& c = GetParam();
  test::HttpClient client(server->Port());
  auto response = client.Do("POST", std::string("/") + c.name, "{}");
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, c.body);
  EXPECT_EQ(response->Header("Content-Type"), c.jsonHeader ? "application/json" : "");
}

// The row name serves as path and as test name, so it has to be unique and made of letters, digits
// or underscores, which GoogleTest demands of parameter names.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyOnTheWire, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

class HttpRecTest : public ::testing::Test {
 protected:
  HttpRec& Record(std::string body = "") {
    request.Body = std::move(body);
    // emplace destroys the previous record, so a reference from an earlier call is dead after
    // this. The writer is not reset here, and the body stays in request, where the record can
    // point into it.
    rec.emplace(&writer, &request);
    return *rec;
  }

  Request request;
  ResponseWriter writer;
  std::optional<HttpRec> rec;
};

TEST_F(HttpRecTest, DecodesTheBodyInPlace) {
  struct Case {
    std::string body;
    std::string req;
  };
  // Empty or blank bodies and a bare number give an empty object without an error; arrays and
  // texts are kept.
  const Case cases[] = {{"", "{}"},         {" \t\r\n", "{}"},        {"42", "{}"},
                        {"[1,2]", "[1,2]"}, {"\"text\"", "\"text\""}, {R"({"data":"a:1"})", R"({"data":"a:1"})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpRec& r = Record(c.body);
    const toolkit::base::Error err = r.DecodeRequestBodyAsJSON();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(r.Req.AsJSONBytes(true), c.req);
    if (!c.body.empty()) {
      EXPECT_EQ(r.BodyBuf.data(), request.Body.data());  // a view, not a copy
      EXPECT_EQ(r.BodyBuf.size(), request.Body.size());
    }
  }
}

TEST_F(HttpRecTest, AnUnreadableBodyDecodesToAnEmptyObjectAndReturnsWhy) {
  struct Case {
    const char* name;
    std::string body;
    std::string fault;
  };
  // Parser faults quote the input from the place of the fault. UTF-8 faults give the offset,
  // counted from zero, of the byte that begins the bad sequence: {"data":" is 9 bytes, so the byte
  // after it is at 9, behind an a at 10, and behind the 3 bytes of 温 at 12.
  const Case cases[] = {
      {"not json", "not json", "解析在数据not json处发生错误：无效的Json"},
      {"cut inside a text", R"({"data":"0010:temp\nt:1)", R"(解析在数据"0010:temp\nt:1处发生错误：缺少字符串结束")"},
      {"cut after a member", R"({"data":"x")", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"raw control character", "{\"data\":\"a\x01b\"}", "解析在数据\x01b\"}处发生错误：未知的错误"},
      {"raw line feed", "{\"data\":\"a\nb\"}", "解析在数据\nb\"}处发生错误：未知的错误"},
      {"byte order mark", "\xEF\xBB\xBF{}", "解析在数据\xEF\xBB\xBF{}处发生错误：无效的Json格式"},
      {"text after the object", R"({"data":"x"} {})", "解析在数据{}处发生错误：未知的错误"},
      {"invalid byte", "{\"data\":\"\xFF\"}", "请求体第9字节处不是有效的UTF-8"},
      {"overlong sequence", "{\"data\":\"a\xC0\xAF\"}", "请求体第10字节处不是有效的UTF-8"},
      {"encoded surrogate", "{\"data\":\"\xED\xA0\x80\"}", "请求体第9字节处不是有效的UTF-8"},
      {"sequence cut short", "{\"data\":\"温\xE5\xBA\"}", "请求体第12字节处不是有效的UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRec& r = Record(c.body);
    const toolkit::base::Error err = r.DecodeRequestBodyAsJSON();
    EXPECT_EQ(err.Message(), c.fault);
    EXPECT_EQ(r.Req.AsJSONBytes(true), "{}");
    EXPECT_EQ(r.BodyBuf, c.body);
  }
}

TEST_F(HttpRecTest, ExtensionPointsRunInOrderOncePerWrittenReply) {
  HttpRec& r = Record();
  std::vector<std::string> seen;
  r.OnBeforeResponseFunc = [&](HttpRec& self) {
    seen.push_back("before:" + self.RespW->Header().Get("Content-Type"));
    return true;
  };
  r.BeforeRespLs->AddListener("probe", [&](const Any& sender, std::span<const Any> values) {
    EXPECT_EQ(sender.GetRef<HttpRec>().get(), &r);
    seen.push_back("listener:" + project::json::FromAny(values[0]).AsJSONBytes(true));
  });
  r.AfterResponse = [&] { seen.push_back("after"); };
  r.OnResponseFunc = [&](const Header& header, std::string_view body) {
    seen.push_back("on:" + header.Get("content-type") + ":" + std::string(body));
  };
  r.afterResponseFunc.push_back(
      [&](const Header&, std::string_view body) { seen.push_back("list1:" + std::string(body)); });
  r.afterResponseFunc.push_back([&](const Header&, std::string_view) { seen.push_back("list2"); });

  r.ResponseJSONValues("code", 0);
  r.ResponseJSONValues("code", 1);

  const std::vector<std::string> expected = {"before:application/json",           R"(listener:{"code":0})", "after",
                                             R"(on:application/json:{"code":0})", R"(list1:{"code":0})",    "list2"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(writer.Body(), R"({"code":0})");
}

TEST_F(HttpRecTest, CancelledWriteSetsTheHeaderOnly) {
  HttpRec& r = Record();
  int after = 0;
  r.OnBeforeResponseFunc = [](HttpRec&) { return false; };
  r.AfterResponse = [&] { ++after; };
  r.ResponseJSONValues("code", 0);
  // The header is set before the hook is asked, so it stays although the write is cancelled.
  EXPECT_EQ(writer.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(writer.Body(), "");
  EXPECT_EQ(after, 0);
}

TEST_F(HttpRecTest, ReplyIsClaimedEvenWhenNothingIsWritten) {
  HttpRec& noWriter = Record();
  noWriter.RespW = nullptr;
  noWriter.ResponseJSONValues("code", 0);
  EXPECT_EQ(noWriter.RespFlag.load(), 1);

  // This replaces the first record, so noWriter must not be used from here on; the writer is still
  // untouched.
  HttpRec& unsupported = Record();
  // A lone 3.5 is no supported form, but it uses up the claim, so the valid pair after it writes
  // nothing.
  unsupported.ResponseJSONValues(3.5);
  unsupported.ResponseJSONValues("code", 0);
  EXPECT_EQ(unsupported.RespFlag.load(), 1);
  EXPECT_FALSE(writer.Written());
  EXPECT_FALSE(writer.Header().Has("Content-Type"));
}

TEST_F(HttpRecTest, OddPairsAreAFaultAfterTheClaim) {
  HttpRec& r = Record();
  // Three values cannot form pairs. The claim comes before the check, so the record cannot answer
  // again after the exception.
  EXPECT_THROW(r.ResponseJSONValues("code", 0, "lonely"), std::invalid_argument);
  EXPECT_EQ(r.RespFlag.load(), 1);
  EXPECT_EQ(writer.Body(), "");
  r.ResponseJSONValues("code", 0);
  EXPECT_EQ(writer.Body(), "");
}

TEST_F(HttpRecTest, OfConcurrentRepliesExactlyOneWrites) {
  for (int round = 0; round < 50; ++round) {
    // A fresh writer each round, since Record keeps the old one and its body.
    writer = ResponseWriter();
    HttpRec& r = Record();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&r, i] { r.ResponseJSONValues("code", i); });
    for (auto& t : threads) t.join();
    const std::string& body = writer.Body();
    // Any of the four may win, so the shape is checked: {"code":0} to {"code":3} are 10 bytes, and
    // two replies would make 20.
    EXPECT_TRUE(body.size() == 10 && body.starts_with(R"({"code":)") && body.ends_with("}")) << body;
  }
}

}  // namespace
}  // namespace project::http
