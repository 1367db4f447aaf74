/*
 * Checks that NumberPlaceholders turns each real ? into $1, $2 and so on, and returns how many it
 * numbered. A ? inside a literal, quoted name, comment or dollar-quoted text must stay as it is
 * and use up no number.
 */
#include "toolkit/db/drivers/placeholders.h"

#include <gtest/gtest.h>

namespace toolkit::db::drivers {
namespace {

TEST(NumberPlaceholdersTest, NumbersOnlyRealPlaceholders) {
  struct Case {
    const char* in;
    const char* out;
    int count;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1", 0},
      {"INSERT INTO t(a,b) VALUES(?,?)", "INSERT INTO t(a,b) VALUES($1,$2)", 2},
      {"SELECT '?', 'it''s ?', ?", "SELECT '?', 'it''s ?', $1", 1},
      {"SELECT E'\\' ?', ?", "SELECT E'\\' ?', $1", 1},
      {"SELECT \"odd?name\" FROM t WHERE a=?", "SELECT \"odd?name\" FROM t WHERE a=$1", 1},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
      {"SELECT /* a /* ? */ ? */ ?", "SELECT /* a /* ? */ ? */ $1", 1},
      {"SELECT $$?$$, $tag$ ? $tag$, ?", "SELECT $$?$$, $tag$ ? $tag$, $1", 1},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0},
  };
  for (const Case& c : cases) {
    auto [text, count] = NumberPlaceholders(c.in);
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(count, c.count) << c.in;
  }
}

}  // namespace
}  // namespace toolkit::db::drivers
