/*
 * Checks the text helpers by exact value where the result is fixed, and by shape, spread or
 * uniqueness where it is random, taken from the clock or drawn by several threads at once.
 */
#include "toolkit/base/text.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <thread>
#include <vector>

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
  // Each character multiplies the result so far by 16 and adds its HexValue, also when it is no
  // hex digit. In "0x10" the x counts 65: 0, 65, 65 * 16 + 1 = 1041, 1041 * 16 + 0 = 16656, which
  // is 65 * 256 + 16. A blank counts -23. The last row is 2 to the power of 64, whose single set
  // bit is shifted out.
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
  // With 36 to the power of 24 possible keys, a repeat among 1000 points to the generator, not to
  // chance.
  EXPECT_EQ(seen.size(), 1000u);
}

// Every position of a key draws every symbol about equally often: a bias in how the digits
// are cut from the random words would show in some position.
TEST(TextTest, RandKeyStringIsUniformInEveryPosition) {
  // Tied to the bounds checked below: one cell has a standard deviation of the root of 36000 *
  // 1/36 * 35/36, about 31.
  constexpr int kKeys = 36'000;
  constexpr int kLength = 24;
  std::vector<std::array<int, 36>> counts(kLength, std::array<int, 36>{});
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = RandKeyString(kLength);
    for (int p = 0; p < kLength; ++p) {
      const char c = key[static_cast<std::size_t>(p)];
      // In ASCII the digits come before the capitals, so '0' to '9' land on 0 to 9 and 'A' to 'Z'
      // on 10 to 35.
      ++counts[static_cast<std::size_t>(p)][static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'A' + 10)];
    }
  }
  // 1000 expected per symbol and position; 200 off is over six standard deviations.
  for (int p = 0; p < kLength; ++p) {
    for (int symbol = 0; symbol < 36; ++symbol) {
      EXPECT_NEAR(counts[static_cast<std::size_t>(p)][static_cast<std::size_t>(symbol)], 1000, 200)
          << "position " << p << ", symbol " << symbol;
    }
  }
}

TEST(TextTest, SequenceIsUniqueAcrossThreads) {
  std::uint64_t first = NewObjectDNA64();
  EXPECT_GE(first, 1u);
  std::vector<std::vector<std::uint64_t>> got(4);
  std::vector<std::thread> threads;
  // No lock is needed: each thread fills its own inner vector, and the outer one keeps its size.
  for (auto& g : got)
    threads.emplace_back([&g] {
      for (int i = 0; i < 1000; ++i) g.push_back(NewObjectDNA64());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 4000u);
  // Even the smallest number drawn by the threads lies above the one drawn before they started.
  EXPECT_GT(*all.begin(), first);
}

TEST(TextTest, TimeTexts) {
  EXPECT_TRUE(std::regex_match(NowString(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  std::string id = NowIDString();
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{12})")));
  // Characters 2 and 3 of the time text are the last two digits of the year, which the id starts
  // with.
  EXPECT_EQ(id.substr(0, 2), NowString().substr(2, 2));
}

}  // namespace
}  // namespace toolkit::base
