/*
 * Drives SuperValue through its public calls and compares the results with exact text or numbers.
 * Tests mostly parse a literal with MustParse, or start from NewSVObject, then read or set members
 * and serialise the tree with AsJSONBytes(true) to see its whole state in one line. Lookups pass a
 * default that is no real answer for the input, such as "-" or -1, so getting it back means the
 * lookup or conversion failed. Several tests depend on SuperValue being a handle to a shared node,
 * so the order of the sets matters there.
 */
#include "project/json/super_value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace project::json {
namespace {

using toolkit::base::Any;

// A failed expectation does not stop the test, so after a parse error the caller goes on with
// whatever value came back.
SuperValue MustParse(std::string_view in) {
  auto [v, err] = NewSVFromBuf(in);
  EXPECT_FALSE(err) << in << ": " << err.Message();
  return v;
}

TEST(SuperValueTest, LookupByNameIndexAndPath) {
  SuperValue v = MustParse(R"({"http":{"addr":":8080","n":[10,{"x":"y"}]},"http.addr":"top","a":1,"A":2,"a":3})");
  // Two members could answer to "http.addr". By path, the dot descends into the nested object and
  // gives ":8080"; by name, further down, the same text is one literal key and gives "top".
  EXPECT_EQ(v.StringByPath("http.addr", "-"), ":8080");
  EXPECT_EQ(v.StringByPath("http.n.1.x", "-"), "y");
  // The array has indexes 0 and 1, so 2 is just past the end, and a negative index does not count
  // from the back. A path that goes on below a text also ends in the default.
  EXPECT_EQ(v.StringByPath("http.n.2", "-"), "-");
  EXPECT_EQ(v.StringByPath("http.n.-1", "-"), "-");
  EXPECT_EQ(v.StringByPath("http.addr.more", "-"), "-");
  EXPECT_EQ(v.StringByPath("nothing", "-"), "-");
  // Duplicates: the first wins; names are case-sensitive.
  EXPECT_EQ(v.StringByName("a", "-"), "1");
  EXPECT_EQ(v.StringByName("A", "-"), "2");
  EXPECT_EQ(v.StringByName("http.addr", "-"), "top");
  EXPECT_FALSE(v.ValueByName("HTTP"));
  // Duplicates are kept and counted: http, http.addr, a, A and a make 5. Index 4 is therefore the
  // second "a", which lookup by name does not reach.
  EXPECT_EQ(v.Count(), 5u);
  EXPECT_EQ(v.ValueByIndex(4).String(), "3");
  EXPECT_FALSE(v.ValueByIndex(5));
  // On an array, ValueByName reads a decimal name as an index.
  EXPECT_EQ(v.ValueByName("http").ValueByName("n").ValueByName("0").String(), "10");
  EXPECT_FALSE(SuperValue().ValueByName("a"));
  EXPECT_EQ(SuperValue().StringByPath("a", "d"), "d");
}

TEST(SuperValueTest, TextOfEachKind) {
  // Texts come out decoded and without quotes, 12.50 loses its trailing zero, and a null member
  // gives "null" rather than the default. Containers give the indented form, with an empty array
  // as plain [].
  SuperValue v = MustParse(R"({"t":"a\nb","i":-42,"d":12.50,"n":null,"y":true,"f":false,"o":{"k":"é"},"e":[]})");
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {"t", "a\nb"},
      {"i", "-42"},
      {"d", "12.5"},
      {"n", "null"},
      {"y", "true"},
      {"f", "false"},
      {"o", "{\r\n  \"k\":\"é\"\r\n}"},
      {"e", "[]"},
  };
  // The three ways to reach a member must agree on its text.
  for (const Case& c : cases) {
    EXPECT_EQ(v.StringByName(c.name, "-"), c.text) << c.name;
    EXPECT_EQ(v.StringByPath(c.name, "-"), c.text) << c.name;
    EXPECT_EQ(v.ValueByName(c.name).String(), c.text) << c.name;
  }
}

TEST(SuperValueTest, IntByPathConversions) {
  SuperValue v =
      MustParse(R"({"s":"12","sp":"+12","sn":"-7","sb":" 12","sx":"12a","se":"","d":12.9,"dn":-12.9,"dh":1.0e300,)"
                R"("y":true,"f":false,"n":null,"o":{},"a":[1],"i":-5,"big":"99999999999999999999"})");
  struct Case {
    std::string_view path;
    std::int64_t want;
  };
  // Text converts only if all of it is a number with at most a minus sign: "+12", " 12" and "12a"
  // give the default. Doubles are cut toward zero, so -12.9 becomes -12, while 1.0e300 and the
  // 20-digit text do not fit 64 bits and give the default. Booleans count as 1 and 0.
  const Case cases[] = {
      {"s", 12}, {"sp", -1}, {"sn", -7}, {"sb", -1}, {"sx", -1}, {"se", -1}, {"d", 12},   {"dn", -12},     {"dh", -1},
      {"y", 1},  {"f", 0},   {"n", -1},  {"o", -1},  {"a", -1},  {"i", -5},  {"big", -1}, {"missing", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(v.IntByPath(c.path, -1), c.want) << c.path;
}

TEST(SuperValueTest, SetKeyValueByKind) {
  // 999 ms past a full second: the expected 1700000000 shows that the fraction is dropped, not
  // rounded up, and that the 3600 offset is not added.
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  SuperValue inner = MustParse(R"({"x":1})");
  struct Case {
    Any value;
    std::string_view compact;
  };
  // Unsigned 64-bit values are stored as signed ones, so 2^64-1 turns into -1 and 2^63 into the
  // lowest signed value. A list has no array form here and is stored as the text "[1 b]".
  const Case cases[] = {
      {Any("text"), R"("text")"},
      {Any(static_cast<signed char>(-8)), "-8"},
      {Any(static_cast<short>(-16)), "-16"},
      {Any(-32), "-32"},
      {Any(-64LL), "-64"},
      {Any(toolkit::base::PlatformInt{7}), "7"},
      {Any(static_cast<unsigned char>(200)), "200"},
      {Any(static_cast<unsigned short>(60000)), "60000"},
      {Any(4000000000u), "4000000000"},
      {Any(18446744073709551615ull), "-1"},
      {Any(toolkit::base::PlatformUint{9223372036854775808ull}), "-9223372036854775808"},
      {Any(1.5f), "1.5"},
      {Any(0.1), "0.1"},
      {Any(true), "true"},
      {Any(false), "false"},
      {Any(toolkit::base::DateTime{when, 3600}), "1700000000"},
      {ToAny(inner), R"({"x":1})"},
      {Any(toolkit::base::AnyList{Any(1), Any("b")}), R"("[1 b]")"},
  };
  for (const Case& c : cases) {
    SuperValue v = NewSVObject();
    v.SetKeyValue("k", c.value);
    EXPECT_EQ(v.AsJSONBytes(true), "{\"k\":" + std::string(c.compact) + "}") << c.compact;
  }
  // Nothing to set: the member is left alone.
  SuperValue v = MustParse(R"({"k":1})");
  v.SetKeyValue("k", Any()).SetKeyValue("k", ToAny(SuperValue()));
  EXPECT_EQ(v.AsJSONBytes(true), R"({"k":1})");
}

TEST(SuperValueTest, SetKeyValueReplacesInPlaceAndSharesNodes) {
  SuperValue v = MustParse(R"({"a":1,"b":2,"a":3})");
  // Replacing changes the first "a" where it stands and leaves the later duplicate at 3; a new key
  // goes to the end.
  v.SetKeyValue("a", "x").SetKeyValue("c", 4);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"a":"x","b":2,"a":3,"c":4})");

  // A member obtained from a value is the same node: changes show through both.
  SuperValue doc = MustParse(R"({"o":{"k":1}})");
  SuperValue o = doc.ValueByName("o");
  o.SetKeyValue("k", 2);
  EXPECT_EQ(doc.AsJSONBytes(true), R"({"o":{"k":2}})");
  SuperValue other = NewSVObject();
  other.SetKeyValue("shared", ToAny(o));
  // Set after o was stored in other, so "z" shows up there only if storing kept the node itself.
  o.SetKeyValue("z", true);
  EXPECT_EQ(other.AsJSONBytes(true), R"({"shared":{"k":2,"z":true}})");

  // A scalar node turns into an object, seen by every holder; none gets an object of its own.
  SuperValue scalar = doc.ValueByName("o").ValueByName("k");
  scalar.SetKeyValue("n", 1);
  EXPECT_EQ(doc.AsJSONBytes(true), R"({"o":{"k":{"n":1},"z":true}})");
  // With no node to change, the first set has to create the object.
  SuperValue none;
  none.SetKeyValue("a", 1);
  EXPECT_EQ(none.AsJSONBytes(true), R"({"a":1})");

  // Arrays take decimal keys only.
  SuperValue arr = MustParse("[1,2]");
  // Key "0" replaces, "x" and "-1" are ignored without an error, and "2" equals the length at that
  // point, so it appends: [1,2] becomes ["a",2], then ["a",2,3].
  arr.SetKeyValue("0", "a").SetKeyValue("x", "b").SetKeyValue("-1", "c").SetKeyValue("2", 3);
  EXPECT_EQ(arr.AsJSONBytes(true), R"(["a",2,3])");
}

TEST(SuperValueTest, SetKeyValuesPairs) {
  SuperValue v = NewSVObject();
  // Taken two at a time. The pair with key 5 is skipped together with its value because the key is
  // not text, and the second "code" replaces the first in place, so it stays ahead of "msg".
  const Any pairs[] = {Any("code"), Any(0), Any(5), Any("skipped"), Any("msg"), Any("ok"), Any("code"), Any(1)};
  v.SetKeyValues(pairs);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"code":1,"msg":"ok"})");

  const Any odd[] = {Any("a"), Any(1), Any("b")};
  SuperValue untouched = NewSVObject();
  try {
    untouched.SetKeyValues(odd);
    ADD_FAILURE() << "an odd count must throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "kv Pairs 长度必须是双数");
  }
  // The pair a=1 was complete, yet nothing was set: the count is checked before any pair is
  // applied.
  EXPECT_EQ(untouched.AsJSONBytes(true), "{}");
}

TEST(SuperValueTest, ConstructorsNeverFailingGiveAnEmptyObject) {
  // "12" is valid JSON but a scalar, so it is replaced by an empty object just like broken input.
  // An array is kept, as the checks after the loop show.
  for (std::string_view in : {"not json", "", "12", "{\"a\":"}) {
    SuperValue v = NewSVObjectFromBufIfErrThenNewCache(in, false);
    ASSERT_TRUE(v) << in;
    EXPECT_TRUE(v.IsObject()) << in;
    EXPECT_EQ(v.AsJSONBytes(true), "{}") << in;
  }
  EXPECT_EQ(NewSVObjectFromBufIfErrThenNewCache("[1]", true).AsJSONBytes(true), "[1]");
  EXPECT_TRUE(NewSVObjectFromBufIfErrThenNewCache("[1]", true).UseCache());
  EXPECT_TRUE(NewSVObjectCache(true).UseCache());
  EXPECT_FALSE(NewSVFromVal(Node::Make(std::int64_t{5})).UseCache());
  EXPECT_EQ(NewSVFromVal(Node::Make(std::int64_t{5})).String(), "5");
}

TEST(SuperValueTest, FromFile) {
  test::TempDir tmp;
  const std::string good = tmp.Path() + "/good.json";
  const std::string bad = tmp.Path() + "/bad.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(good) << R"({"sid-offset":"12"})";
  std::ofstream(bad) << "{\"a\" 1}";

  auto [v, err] = NewSVFromFile(good);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(v.IntByPath("sid-offset", 0), 12);

  auto [none, parseErr] = NewSVFromFile(bad);
  EXPECT_FALSE(none);
  // The message quotes the input from the point of failure: after the key "a" a colon is due, and
  // "1}" is what remains.
  EXPECT_EQ(parseErr.Message(), "解析在数据1}处发生错误：缺少键值分隔符：");

  auto [missing, readErr] = NewSVFromFile(tmp.Path() + "/missing.json");
  EXPECT_FALSE(missing);
  EXPECT_EQ(readErr.Message(), "open " + tmp.Path() + "/missing.json: No such file or directory");
}

TEST(SuperValueTest, TravelsInsideAnAny) {
  SuperValue v = MustParse(R"({"a":1})");
  Any a = ToAny(v);
  ASSERT_NE(a.GetRef<SuperValue>(), nullptr);
  EXPECT_EQ(FromAny(a).Val(), v.Val());
  EXPECT_EQ(a.DefaultText(), v.String());
  // An Any that holds another type gives an empty SuperValue, not an error.
  EXPECT_FALSE(FromAny(Any("x")));
}

}  // namespace
}  // namespace project::json
