/*
 * Follows an XML logging configuration from text to working writers. The first tests take the
 * parts alone: size texts with a suffix, and the reading of filters into xmlLoggerConfig. The
 * XmlLoadTest cases then write a file, load it into a real SafeLogger and look at the result. A
 * file that cannot be read or parsed is reported through the returned Error, whereas a problem
 * within one filter is printed to standard error and loading goes on with the next.
 */
#include "toolkit/log/xml_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/system_texts.h"
#include "support/temp_dir.h"
#include "toolkit/log/fd_capture.h"
#include "toolkit/log/log_test_util.h"

namespace toolkit::log {
namespace {

using test::Slurp;
using test::WaitUntil;

void WriteFile(const std::string& path, const std::string& content) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before anyone reads it.
  std::ofstream(path, std::ios::binary) << content;
}

TEST(StrToNumSuffixTest, Sizes) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // The second argument, 1024, is the step between suffixes, so 10M is 10 * 1024 * 1024 =
  // 10485760. Suffixes work in either case and one leading sign is accepted, hence +7k is 7168 but
  // +-1 is 0. Text that is not a whole number with at most one suffix letter gives 0, as does a
  // number too large for 64 bits.
  const Case cases[] = {
      {"10M", 10485760},
      {"2k", 2048},
      {"1G", 1073741824},
      {"512", 512},
      {"5", 5},
      {"K", 0},
      {"abc", 0},
      {"", 0},
      {"64K", 65536},
      {"3m", 3145728},
      {"2g", 2147483648},
      {"+7k", 7168},
      {"-1", -1},
      {"-2K", -2048},
      {"+-1", 0},
      {"1.5M", 0},
      {" 5", 0},
      {"5KB", 0},
      {"99999999999999999999", 0},
      {"17179869184G", 0},  // 2^34 * 2^30 wraps to 0
  };
  for (const Case& c : cases) EXPECT_EQ(strToNumSuffix(c.text, 1024), c.want) << c.text;
}

TEST(XmlReadTest, FiltersInDocumentOrder) {
  xmlLoggerConfig config;
  ASSERT_FALSE(ReadXmlLoggerConfig(R"(<?xml version="1.0"?>
<anything>
  <filter enabled="true"><tag>stdout</tag><type>console</type><level>DEBUG</level>
    <property name="format"> [%D] %M
</property><other>ignored</other></filter>
  <note><filter><type>nested: not a filter of the root</type></filter></note>
  <filter><type>file</type><level> INFO</level><levelmatch>EQ</levelmatch>
    <property name="filename"><![CDATA[log/%E.log]]></property><property name="maxsize">10M</property></filter>
  <Filter><type>case matters</type></Filter>
</anything>)",
                                   config));
  // Only filter elements directly below the root count. The one inside note and the one spelled
  // Filter are left out, without an error.
  ASSERT_EQ(config.Filter.size(), 2u);
  const xmlFilter& console = config.Filter[0];
  EXPECT_EQ(console.Enabled, "true");
  EXPECT_EQ(console.Tag, "stdout");
  EXPECT_EQ(console.Type, "console");
  EXPECT_EQ(console.Level, "DEBUG");
  // A missing child or attribute reads as empty text, so the reader itself applies no default.
  EXPECT_EQ(console.LevelOp, "");
  ASSERT_EQ(console.Property.size(), 1u);
  EXPECT_EQ(console.Property[0].Name, "format");
  EXPECT_EQ(console.Property[0].Value, " [%D] %M\n");  // trimmed only where it is used
  const xmlFilter& file = config.Filter[1];
  EXPECT_EQ(file.Enabled, "");
  // The leading blank is kept here, and it is what makes such a level unknown when the
  // configuration is loaded.
  EXPECT_EQ(file.Level, " INFO");
  EXPECT_EQ(file.LevelOp, "EQ");
  ASSERT_EQ(file.Property.size(), 2u);
  // The CDATA wrapper is gone and just its content remains.
  EXPECT_EQ(file.Property[0].Value, "log/%E.log");
  EXPECT_EQ(file.Property[1].Name, "maxsize");
}

class XmlLoadTest : public ::testing::Test {
 protected:
  // Loads content as a configuration file into logger; returns what went to standard error.
  std::string Load(const std::string& content, toolkit::base::Error* err = nullptr) {
    WriteFile(path, content);
    // The capture spans only the load, so the returned text holds nothing from the surrounding
    // test.
    test::FdCapture stderrCapture(2);
    toolkit::base::Error result = SafeLoggerLoadXmlConfiguration(*logger, path);
    if (err != nullptr) *err = result;
    stderrCapture.Restore();
    return stderrCapture.Text();
  }
  // gtest runs this after a failed ASSERT too, and before the fixture's members are destroyed, so
  // the logger is closed while dir still exists.
  void TearDown() override { logger->Close(); }

  test::TempDir dir;
  const std::string path = dir.Path() + "/log.xml";
  std::shared_ptr<SafeLogger> logger = NewSafeLogger(1024);
};

TEST_F(XmlLoadTest, FileErrors) {
  const std::string missing = dir.Path() + "/none.xml";
  EXPECT_EQ(SafeLoggerLoadXmlConfiguration(*logger, missing).Message(), "LoadConfiguration: Error: Could not open \"" +
                                                                            missing + "\" for reading: open " +
                                                                            missing + ": No such file or directory\n");
#ifdef _WIN32
  // Windows refuses to open a folder as a file.
  EXPECT_EQ(SafeLoggerLoadXmlConfiguration(*logger, dir.Path()).Message(),
            "LoadConfiguration: Error: Could not open \"" + dir.Path() +
                "\" for reading: " + test::FolderReadError(dir.Path()) + "\n");
#else
  // Here a folder can be opened and fails only on the first read, so the message says read where
  // the Windows one says open.
  EXPECT_EQ(
      SafeLoggerLoadXmlConfiguration(*logger, dir.Path()).Message(),
      "LoadConfiguration: Error: Could not read \"" + dir.Path() + "\": " + test::FolderReadError(dir.Path()) + "\n");
#endif
  toolkit::base::Error err;
  // The broken XML comes back in err alone; nothing may be printed.
  EXPECT_EQ(Load("<logging><filter></logging>", &err), "");
  // The parser's own wording is matched by .+ so that only the text around it is fixed.
  EXPECT_TRUE(std::regex_match(
      err.Message(),
      std::regex("LoadConfiguration: Error: Could not parse XML configuration in \"" + path + "\": .+\n")))
      << err.Message();
  // An empty file is a parse error, not a configuration without filters.
  EXPECT_TRUE(Load("", &err).empty());
  EXPECT_TRUE(err.Message().starts_with("LoadConfiguration: Error: Could not parse XML configuration in"));
}

TEST_F(XmlLoadTest, ProblemsOfSingleFiltersAreReported) {
  // Only the exact text false disables a filter, so False is still processed and its type
  // reported. The blank in the third filter's level is an error, yet its properties are still
  // checked, which adds the colour warning. The last filter yields two lines: the unknown size,
  // then the missing filename.
  const std::string report = Load(R"(<logging>
  <filter enabled="false"><type>skipped, so never reported</type></filter>
  <filter enabled="False"><type>odd</type><level>WARNING</level></filter>
  <filter><type>console</type><level> INFO</level><property name="colour">red</property></filter>
  <filter><type>file</type><level>ERROR</level><property name="size">1</property></filter>
</logging>)");
  const std::string p = path;
  EXPECT_EQ(report, "LoadConfiguration: Error: Could not load XML configuration in " + p +
                        ": unknown filter type \"odd\"\n"
                        "LoadConfiguration: Error: Required child <level> for filter has unknown value in " +
                        p +
                        ":  INFO\n"
                        "LoadConfiguration: Warning: Unknown property \"colour\" for console filter in " +
                        p +
                        "\n"
                        "LoadConfiguration: Warning: Unknown property \"size\" for file filter in " +
                        p +
                        "\n"
                        "LoadConfiguration: Error: Required property \"filename\" for file filter missing in " +
                        p + "\n");
}

TEST_F(XmlLoadTest, WritersGetTheFiltersLevelsAndProperties) {
  const std::string file = dir.Path() + "/out/warn.log";
  // The capture has to be in place before the first record is logged, because the console writers
  // print from the logger's routine.
  test::FdCapture stdoutCapture(1);
  // The format and the filename are padded with blanks and line breaks, and the output checked
  // below shows that both are trimmed before use. The cachesize of x is not a number but causes no
  // message, so the level error is the whole report.
  EXPECT_EQ(Load(R"(<logging>
  <filter enabled="False"><type>console</type><level>DEBUG</level>
    <property name="format">
      C %L %M
    </property></filter>
  <filter><type>file</type><level>WARNING</level><levelmatch>EQ</levelmatch>
    <property name="filename"> )" +
                 file + R"( </property><property name="cachesize">x</property></filter>
  <filter><type>console</type><level> INFO</level><levelmatch>LT</levelmatch>
    <property name="format">L %L</property></filter>
</logging>)"),
            "LoadConfiguration: Error: Required child <level> for filter has unknown value in " + path + ":  INFO\n");
  // The six levels produce nine console lines. DEBUG without a levelmatch passes 2 to 6, which is
  // five lines. LT with INFO passes 1 to 4, the limit included, which is four, and level 1 has no
  // name of its own and prints as LV1.
  for (LogLevel level = 1; level <= 6; ++level)
    logger->Msgf("", level, Where::current(), "m%d", std::array<Any, 1>{level});
  // The first console prints levels 2 and up; the second, whose level fell back to INFO,
  // levels up to 4; the two interleave only line by line.
  const std::vector<std::string> lines = {"C DEBG m2\r\n", "C TRAC m3\r\n", "C INFO m4\r\n",
                                          "C WARN m5\r\n", "C EROR m6\r\n", "L LV1\r\n",
                                          "L DEBG\r\n",    "L TRAC\r\n",    "L INFO\r\n"};
  std::size_t total = 0;
  for (const std::string& line : lines) total += line.size();
  // Lines arrive from the logger's routine, so the test waits for the expected number of bytes
  // before it restores standard output.
  ASSERT_TRUE(WaitUntil([&] { return stdoutCapture.Text().size() >= total; })) << stdoutCapture.Text();
  stdoutCapture.Restore();
  const std::string console = stdoutCapture.Text();
  // An equal size rules out extra lines, and the search below finds each wanted one. Together they
  // check the content without fixing the order between the two writers.
  EXPECT_EQ(console.size(), total) << console;
  for (const std::string& line : lines) EXPECT_NE(console.find(line), std::string::npos) << line;
  // The file writer takes level 5 only, laid out by the short default, flushed at once.
  ASSERT_TRUE(WaitUntil([&] { return !Slurp(file).empty(); }));
  // The match covers the whole file, so a record of another level would fail it.
  EXPECT_TRUE(std::regex_match(Slurp(file), std::regex("\\[\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d\\] \\[WARN\\] m5 "
                                                       "\\(xml_config_test\\.TestBody:\\d+\\)\r\n")))
      << Slurp(file);
}

}  // namespace
}  // namespace toolkit::log
