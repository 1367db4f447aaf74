#include "toolkit/base/text.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "toolkit/base/timetext.h"

namespace toolkit::base {
namespace {

TEST(TextTest, TrimRemovesOnlyOuterBlanks) {
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(Trim(" \r\n\t"), "");
  EXPECT_EQ(Trim(""), "");
}

TEST(TextTest, HexToInt) {
  struct Case {
    const char* in;
    std::int64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"FF", 255},
      {"ff", 255},
      {"0x10", 65 * 256 + 16},
      {"1A2b", 0x1a2b},
      {"G", 16},
      {"1 2", (1 * 16 - 23) * 16 + 2},
      {"FFFFFFFFFFFFFFFF", -1},  // wraps in 64 bits
      {"10000000000000000", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(HexToInt(c.in), c.want) << c.in;
  EXPECT_EQ(HexValue(U'x'), 65);
}

TEST(TextTest, RandKeyStringDrawsDigitsAndCapitals) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string key = RandKeyString(24);
    ASSERT_EQ(key.size(), 24u);
    ASSERT_TRUE(std::regex_match(key, std::regex("[0-9A-Z]{24}"))) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(TextTest, SequenceIsUniqueAcrossThreads) {
  std::uint64_t first = NewObjectDNA64();
  EXPECT_GE(first, 1u);
  std::vector<std::vector<std::uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&g] {
      for (int i = 0; i < 1000; ++i) g.push_back(NewObjectDNA64());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_GT(*all.begin(), first);
}

TEST(TextTest, TimeTexts) {
  EXPECT_TRUE(std::regex_match(NowString(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  std::string id = NowIDString();
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{12})")));
  EXPECT_EQ(id.substr(0, 2), NowString().substr(2, 2));
}

}  // namespace
}  // namespace toolkit::base
