/*
 * Pins down what Any makes of the C++ type it is built from: its kind, its type name, its default
 * text, and an equality and hash that let it serve as a map key. Values are built from typed
 * literals, read back as text, and looked up in an unordered_map through AnyHash. DateTime is
 * covered at the end, because its text follows the offset stored in it.
 */
#include "toolkit/base/any.h"

#include <gtest/gtest.h>

#include <unordered_map>

namespace toolkit::base {
namespace {

TEST(AnyTest, KeepsEveryIntegerWidthApart) {
  struct Case {
    Any value;
    Any::Kind kind;
    const char* type;
  };
  const Case cases[] = {
      {Any(static_cast<std::int8_t>(1)), Any::Kind::Int8, "int8"},
      {Any(static_cast<std::int16_t>(1)), Any::Kind::Int16, "int16"},
      {Any(static_cast<std::int32_t>(1)), Any::Kind::Int32, "int32"},
      {Any(static_cast<std::int64_t>(1)), Any::Kind::Int64, "int64"},
      {Any(PlatformInt{1}), Any::Kind::Int, "int"},
      {Any(static_cast<std::uint8_t>(1)), Any::Kind::Uint8, "uint8"},
      {Any(static_cast<std::uint16_t>(1)), Any::Kind::Uint16, "uint16"},
      {Any(static_cast<std::uint32_t>(1)), Any::Kind::Uint32, "uint32"},
      {Any(static_cast<std::uint64_t>(1)), Any::Kind::Uint64, "uint64"},
      {Any(PlatformUint{1}), Any::Kind::Uint, "uint"},
      {Any(1.0f), Any::Kind::Float32, "float32"},
      {Any(1.0), Any::Kind::Float64, "float64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.GetKind(), c.kind) << c.type;
    EXPECT_EQ(c.value.TypeName(), c.type);
    EXPECT_EQ(c.value.DefaultText(), "1");
  }
  // Both print "1", so the text cannot tell them apart; equality has to compare the kind too.
  EXPECT_NE(Any(static_cast<std::int64_t>(1)), Any(PlatformInt{1}));
}

TEST(AnyTest, DefaultTextForms) {
  EXPECT_EQ(Any(Bytes{1, 2, 255}).DefaultText(), "[1 2 255]");
  EXPECT_EQ(Any(AnyList{Any("a"), Any(1)}).DefaultText(), "[a 1]");
  EXPECT_EQ(Any(static_cast<std::int8_t>(-3)).DefaultText(), "-3");
  // The largest uint64: a detour through a signed 64-bit type would print -1.
  EXPECT_EQ(Any(static_cast<std::uint64_t>(18446744073709551615ull)).DefaultText(), "18446744073709551615");
  EXPECT_EQ(Any(Error()).DefaultText(), "<nil>");
}

TEST(AnyTest, KeysMapsByContentAndReferencesByIdentity) {
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(1);
  std::unordered_map<Any, int, AnyHash> map;
  map[Any("DB")] = 1;
  map[Any::Of(a)] = 2;
  // Stored from a literal, found by a std::string: both forms make the same key.
  EXPECT_EQ(map.count(Any(std::string("DB"))), 1u);
  EXPECT_EQ(map.count(Any::Of(a)), 1u);
  // b points to an equal int in another object, so it must not find a's entry.
  EXPECT_EQ(map.count(Any::Of(b)), 0u);
  EXPECT_EQ(*Any::Of(a).GetRef<int>(), 1);
  // Asking for a type other than the stored one gives null, not a reinterpreted pointer.
  EXPECT_EQ(Any::Of(a).GetRef<long>(), nullptr);
}

TEST(AnyTest, DateTimeTextUsesItsOwnOffset) {
  DateTime dt{std::chrono::system_clock::from_time_t(0), 8 * 3600};
  EXPECT_EQ(dt.Text(), "1970-01-01 08:00:00");
  // Half a second before the epoch has to round down to second -1; cutting towards zero would
  // print 1970-01-01 00:00:00.
  DateTime before{std::chrono::system_clock::from_time_t(0) - std::chrono::milliseconds(500), 0};
  EXPECT_EQ(before.Text(), "1969-12-31 23:59:59");
}

}  // namespace
}  // namespace toolkit::base
