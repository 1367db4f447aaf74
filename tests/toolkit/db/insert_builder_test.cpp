/*
 * Checks the INSERT text that a RecUpdateUpbuilder makes from field and value pairs. Each test
 * fills a fresh builder, with hooks and ignore list set before the values, and compares what it
 * builds. Columns come out in name order, not in the order they were set, so the expected texts
 * can be fixed strings. BuildInsert writes the values into the text as literals, while
 * BuildInsertParams writes ? marks and returns the values beside them in column order.
 */
#include "toolkit/db/insert_builder.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace toolkit::db {
namespace {

using toolkit::base::Any;

TEST(RecUpdateUpbuilderTest, BuildInsert) {
  struct Case {
    const char* what;
    std::function<void(RecUpdateUpbuilder&)> fill;
    const char* sql;
  };
  const Case cases[] = {
      {"no pairs", [](RecUpdateUpbuilder&) {}, "INSERT INTO t () VALUES()"},
      {"kinds",
       [](RecUpdateUpbuilder& b) {
         b.SetValues({"fid", "A'1", "fsid", static_cast<std::int64_t>(16)});
       },
       "INSERT INTO t (fid,fsid) VALUES('A''1',16)"},
      {"last value wins",
       [](RecUpdateUpbuilder& b) {
         b.SetValue("v", 1);
         // Setting a field again replaces its value, type included, and does not add a second
         // column.
         b.SetValue("v", "x");
       },
       "INSERT INTO t (v) VALUES('x')"},
      {"prefix and suffix",
       [](RecUpdateUpbuilder& b) {
         b.FieldPrefix = "[";
         b.FieldSuffix = "]";
         b.SetValue("v", Any());
       },
       "INSERT INTO t ([v]) VALUES(NULL)"},
      {"non-text name skipped",
       [](RecUpdateUpbuilder& b) {
         // Only the pair whose name is the number 1 is dropped; the pair after it is still stored,
         // and true is written as 1.
         b.SetValues({1, "x", "v", true});
       },
       "INSERT INTO t (v) VALUES(1)"},
      {"$now$ through SetValues stays text",
       [](RecUpdateUpbuilder& b) {
         b.SetValues({"v", "$now$"});
       },
       "INSERT INTO t (v) VALUES('$now$')"},
      {"ignore list matches inside names",
       [](RecUpdateUpbuilder& b) {
         // The field "id" is left out as well, because its name occurs inside the list text
         // "fid;". The value 3 is a plain int and comes out quoted, unlike the std::int64_t 16
         // above.
         b.SetIgnoreInsertFields("fid;");
         b.SetValues({"fid", 1, "id", 2, "v", 3});
       },
       "INSERT INTO t (v) VALUES('3')"},
      {"convert hook takes over rendering",
       [](RecUpdateUpbuilder& b) {
         // When the hook returns true, its value goes into the text as it stands, so now() gets no
         // quotes. For "u" it returns false and the usual quoting doubles the apostrophe.
         b.OnConvertSQLValueFunc = [](std::string& field, Any& value) {
           if (field != "v") return false;
           field = "w";
           value = Any("now()");
           return true;
         };
         b.SetValues({"v", "x", "u", "it's"});
       },
       "INSERT INTO t (u,w) VALUES('it''s',now())"},
      {"set hook rewrites the stored pair",
       [](RecUpdateUpbuilder& b) {
         b.OnSetValue = [](std::string& field, Any& value) {
           field += "_x";
           value = Any(static_cast<std::int64_t>(5));
         };
         b.SetValue("v", "ignored");
       },
       "INSERT INTO t (v_x) VALUES(5)"},
  };
  for (const Case& c : cases) {
    RecUpdateUpbuilder b = NewRecUpdateUpbuilder();
    c.fill(b);
    EXPECT_EQ(b.BuildInsert("t"), c.sql) << c.what;
  }
}

TEST(RecUpdateUpbuilderTest, NowStoresTheLocalDateTime) {
  RecUpdateUpbuilder b = NewRecUpdateUpbuilder();
  b.SetValue("ftime", "$now$");
  EXPECT_TRUE(std::regex_match(b.BuildInsert("t"),
                               std::regex(R"(INSERT INTO t \(ftime\) VALUES\('\d{4}-\d\d-\d\d \d\d:\d\d:\d\d'\))")));
}

// The count is checked before any pair is stored, so even the complete pair "a", 1 leaves no trace
// in the builder.
TEST(RecUpdateUpbuilderTest, OddPairCountThrowsAndStoresNothing) {
  RecUpdateUpbuilder b = NewRecUpdateUpbuilder();
  try {
    b.SetValues({"a", 1, "b"});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "kv Pairs 长度必须是双数");
  }
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t () VALUES()");
}

TEST(RecUpdateUpbuilderTest, BeforeBuildHookSeesTheBuilder) {
  RecUpdateUpbuilder b = NewRecUpdateUpbuilder();
  int seen = 0;
  // The hook runs before the columns are collected, so a field it sets still gets in, and
  // returning false does not stop the build.
  b.BeforeBuildFunc = [&](RecUpdateUpbuilder& self, int kind) {
    seen = kind;
    self.SetValue("late", 1);
    return false;
  };
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (late) VALUES('1')");
  EXPECT_EQ(seen, 2);
}

TEST(RecUpdateUpbuilderTest, BuildInsertParamsBindsWhatBuildInsertInlines) {
  RecUpdateUpbuilder b = NewRecUpdateUpbuilder();
  b.SetIgnoreInsertFields("skip;");
  b.SetValues({"fval1", "a\\b", "fsid", static_cast<std::int64_t>(3), "skip", 1});
  const InsertStatement first = b.BuildInsertParams("device_rt");
  EXPECT_EQ(first.sql, "INSERT INTO device_rt (fsid,fval1) VALUES(?,?)");
  ASSERT_EQ(first.args.size(), 2u);
  EXPECT_EQ(first.args[0], Any(static_cast<std::int64_t>(3)));
  EXPECT_EQ(first.args[1], Any("a\\b"));  // bound as sent: no doubling

  // Another row with the same fields, set in another order, gives the same text.
  RecUpdateUpbuilder other = NewRecUpdateUpbuilder();
  other.SetValues({"fsid", static_cast<std::int64_t>(4), "fval1", "c"});
  EXPECT_EQ(other.BuildInsertParams("device_rt").sql, first.sql);
}

}  // namespace
}  // namespace toolkit::db
