// Taking request-targets, queries and header names apart; the reply status rules.
#include "project/http/request.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "project/http/header.h"
#include "project/http/response_writer.h"

namespace project::http {
namespace {

// The path is percent-decoded, with "+" left as it is, while the query is everything after the
// first "?" and stays raw. An absolute target loses its scheme and host, and an empty path becomes
// "/".
TEST(ParseRequestTarget, SplitsAndDecodesThePath) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  };
  // A broken escape refuses the target only when it is in the path: "/bad%2" fails, but "x=%zz"
  // passes because the query is not decoded here.
  const Case cases[] = {
      {"/modbus/data/post", true, "/modbus/data/post", ""},
      {"/a%20b/c?x=%20&y", true, "/a b/c", "x=%20&y"},
      {"/a+b", true, "/a+b", ""},
      {"/a|b{}\"\xc3\xa9#f?x=%zz", true, "/a|b{}\"\xc3\xa9#f", "x=%zz"},  // bytes outside RFC 3986 that Beast passes
      {"/?", true, "/", ""},
      {"http://host:8080/p?q=1", true, "/p", "q=1"},
      {"http://host", true, "/", ""},
      {"http://host?q", true, "/", "q"},
      {"*", true, "*", ""},
      {"", false, "", ""},
      {"p", false, "", ""},
      {"/bad%", false, "", ""},
      {"/bad%2", false, "", ""},
      {"/bad%g0", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string path;
    std::string query;
    ASSERT_EQ(ParseRequestTarget(c.target, path, query), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

// Repeated keys keep their values in order, and a pair with a broken escape is dropped without
// losing its neighbours.
TEST(ParseQuery, DecodesPairsAndSkipsBadOnes) {
  QueryValues values = ParseQuery("a=1&b=x+y%21&a=2&&flag&bad=%zz&=empty");
  EXPECT_EQ(values["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(values["b"], (std::vector<std::string>{"x y!"}));
  EXPECT_EQ(values["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(values[""], (std::vector<std::string>{"empty"}));
  EXPECT_EQ(values.count("bad"), 0u);
}

TEST(Header, KeepsNamesInCanonicalForm) {
  // A name with a space is left untouched, and only a hyphen starts a new capital, hence "X_y".
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-a-b", "X-A-B"},
      {"etag", "Etag"},
      {"bad name", "bad name"},
      {"x_y", "X_y"},
  };
  for (const auto& [given, canonical] : cases) EXPECT_EQ(CanonicalHeaderKey(given), canonical);

  Header header;
  header.Set("content-type", "a");
  header.Add("Content-TYPE", "b");
  EXPECT_EQ(header.Values("CONTENT-TYPE"), (std::vector<std::string>{"a", "b"}));
  // Set replaces both earlier values, where Add appended.
  header.Set("Content-Type", "c");
  EXPECT_EQ(header.Get("content-type"), "c");
  EXPECT_EQ(header.begin()->first, "Content-Type");
  header.Del("content-type");
  EXPECT_TRUE(header.Empty());
}

TEST(ResponseWriter, FirstStatusWinsAndOnlyFinalCodesAreAccepted) {
  ResponseWriter w;
  EXPECT_EQ(w.Status(), 200);
  // Writing a body first settles the status at 200, so the later 500 has no effect.
  w.Write("a");
  w.WriteHeader(500);
  EXPECT_EQ(w.Status(), 200);

  ResponseWriter v;
  // A refused code must not count as the first status: the 404 below still takes effect.
  for (int bad : {0, 100, 199, 1000}) EXPECT_THROW(v.WriteHeader(bad), std::invalid_argument) << bad;
  v.WriteHeader(404);
  v.WriteHeader(201);
  EXPECT_EQ(v.Status(), 404);
}

}  // namespace
}  // namespace project::http
