// The datasource configuration loader: candidate order, file errors, entry rules, log lines.
#include "project/db/datasource_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/capture_logger.h"
#include "support/temp_dir.h"
#include "toolkit/base/paths.h"
#include "toolkit/db/registry.h"

namespace {

namespace fs = std::filesystem;
using project::db::DataSourceConfigCandidates;
using project::db::LoadDataSourceConfigFromCandidates;
using project::db::LoadDataSourceConfigFromFile;

// Installs one capturing logger for the whole process on the first call, which SetUp makes before
// any loader can log.
test::CaptureLogger& Captured() {
  static const std::shared_ptr<test::CaptureLogger> logger = [] {
    auto made = std::make_shared<test::CaptureLogger>();
    toolkit::log::SetLogger(made);
    return made;
  }();
  return *logger;
}

// Picks one level, so a test can compare the summary line without the lines logged for single
// entries.
std::vector<std::string> Messages(toolkit::log::LogLevel level) {
  std::vector<std::string> out;
  for (const auto& line : Captured().Lines()) {
    if (line.level == level) out.push_back(line.message);
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& text) {
  // A bare name such as "ds.json" has no parent folder, so there is nothing to create.
  if (fs::path folder = fs::path(path).parent_path(); !folder.empty()) fs::create_directories(folder);
  std::ofstream(path) << text;
}

// A fake installation: an executable folder "bin" and a working folder "work" the test runs in.
class DataSourceConfigTest : public ::testing::Test {
 protected:
  // Resets the log and the working folder but not the datasource registry. Entries of earlier
  // tests stay registered, so a test that expects an id to be absent must use one of its own.
  void SetUp() override {
    Captured().Clear();
    bin_ = tmp_.Path() + "/bin";
    work_ = tmp_.Path() + "/work";
    fs::create_directories(bin_);
    fs::create_directories(work_);
    saved_ = fs::current_path();
    fs::current_path(work_);
  }
  // Leaves the temporary folder before tmp_ is destroyed.
  void TearDown() override { fs::current_path(saved_); }

  test::TempDir tmp_;
  std::string bin_;
  std::string work_;
  fs::path saved_;
};

TEST_F(DataSourceConfigTest, CandidatesAreTriedInOrderAndTheFirstThatExistsIsLoaded) {
  const auto candidates = DataSourceConfigCandidates(bin_);
  const std::string sep(toolkit::base::PathSeparator);
  // Unlike the search for the application's configuration, this one looks beside the executable
  // before it turns to the working folder.
  ASSERT_EQ(candidates,
            (std::vector<std::string>{bin_ + sep + "datasource.config.json",
                                      bin_ + sep + "config" + sep + "datasource.config.json", "datasource.config.json",
                                      "config" + sep + "datasource.config.json"}));
  struct Case {
    std::vector<int> present;  // indexes into candidates
    int loaded;                // the candidate that must be loaded
  };
  const Case cases[] = {{{0, 1, 2, 3}, 0}, {{1, 2, 3}, 1}, {{0, 2}, 0}, {{2, 3}, 2}, {{3}, 3}, {{1}, 1}};
  for (const Case& c : cases) {
    // Removes all four first, so exactly the files listed in present exist for this case.
    for (const auto& path : candidates) fs::remove_all(path);  // relative ones inside work_
    for (int i : c.present) {
      // The connection string carries the candidate's index: file 2 holds "from-2", which tells
      // below which file was loaded.
      WriteFile(candidates[i], R"({"datasource":[{"id":"order","connstring":"from-)" + std::to_string(i) +
                                   R"(","drivername":"sqlite3"}]})");
    }
    // Drops the lines of the previous case, since exactly one info line is expected.
    Captured().Clear();
    auto [n, err] = LoadDataSourceConfigFromCandidates(candidates);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(n, 1);
    // Every case registers the same id, so this also relies on a later load replacing the earlier
    // connection string.
    EXPECT_EQ(toolkit::db::getDatasourceConfig("order")->connstring, "from-" + std::to_string(c.loaded));
    EXPECT_EQ(Messages(toolkit::log::kLevelInfo),
              std::vector<std::string>{"加载数据源:1,配置文件[" + candidates[c.loaded] + "]"});
  }
}

TEST_F(DataSourceConfigTest, NoCandidateGivesTheBareFileName) {
  auto [n, err] = LoadDataSourceConfigFromCandidates(DataSourceConfigCandidates(bin_));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.Message(), "找不到对应的配置文件[datasource.config.json].");
  EXPECT_TRUE(Captured().Lines().empty());
}

TEST_F(DataSourceConfigTest, AFolderOfThatNameIsTakenAndFailsToRead) {
  fs::create_directories(bin_ + "/datasource.config.json");
  // A valid file further down the list. It must stay unread, because the search settles on the
  // first path that exists even if that one cannot be read; the application's configuration search
  // would move on instead.
  WriteFile("datasource.config.json", R"({"datasource":[{"id":"folder-wins","connstring":"x"}]})");
  auto [n, err] = LoadDataSourceConfigFromCandidates(DataSourceConfigCandidates(bin_));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err);
  EXPECT_FALSE(toolkit::db::getDatasourceConfig("folder-wins"));
}

TEST_F(DataSourceConfigTest, FileErrorsRegisterAndLogNothing) {
  auto [n, err] = LoadDataSourceConfigFromFile("missing.json");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.Message(), "配置文件(missing.json)不存在.");

  // The entry is complete but the outer object is never closed. Nothing may be registered from a
  // file that does not parse as a whole.
  WriteFile("broken.json", R"({"datasource":[{"id":"broken","connstring":"x"}])");
  std::tie(n, err) = LoadDataSourceConfigFromFile("broken.json");
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err);
  EXPECT_FALSE(toolkit::db::getDatasourceConfig("broken"));
  // Both failures are reported through the returned error alone.
  EXPECT_TRUE(Captured().Lines().empty());
}

TEST_F(DataSourceConfigTest, EntriesAreRegisteredWithTheirDefaults) {
  // The entries differ in what they leave out: "plain" has no driver or type, "typed" has an empty
  // type, and "named" sets both but has no field marks.
  WriteFile("ds.json", R"({"datasource":[
    {"id":"plain","connstring":"a.db"},
    {"id":"typed","connstring":"b.db","drivername":"sqlite3","dbtype":"","field-prefix":"[","field-suffix":"]"},
    {"id":"named","connstring":"c.db","drivername":"adodb","dbtype":"mssql"}
  ]})");
  auto [n, err] = LoadDataSourceConfigFromFile("ds.json");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 3);
  struct Want {
    const char* id;
    const char* driver;
    const char* dbtype;
    const char* prefix;
    const char* suffix;
  };
  // A missing driver becomes "mysql". A missing or empty dbtype takes the driver's name, so
  // "typed" ends up with "sqlite3", while "named" keeps "mssql" beside its "adodb" driver.
  for (const Want& want : {Want{"plain", "mysql", "mysql", "", ""}, Want{"typed", "sqlite3", "sqlite3", "[", "]"},
                           Want{"named", "adodb", "mssql", "", ""}}) {
    auto config = toolkit::db::getDatasourceConfig(want.id);
    ASSERT_TRUE(config) << want.id;
    EXPECT_EQ(config->drivername, want.driver) << want.id;
    EXPECT_EQ(config->dbtype, want.dbtype) << want.id;
    EXPECT_EQ(project::db::GetDBConfigFieldPrefixAndSuffix(want.id),
              std::make_pair(std::string(want.prefix), std::string(want.suffix)));
  }
  // An unknown id gives two empty strings, the same as a datasource configured without field
  // marks.
  EXPECT_EQ(project::db::GetDBConfigFieldPrefixAndSuffix("nobody"), std::make_pair(std::string(), std::string()));
}

TEST_F(DataSourceConfigTest, AnEntryWithoutConnectionStringRemovesTheDatasourceAndCounts) {
  // The first entry registers "gone" and the second, with the same id but no connection string,
  // takes it out again.
  WriteFile("ds.json", R"({"datasource":[{"id":"gone","connstring":"a.db","drivername":"sqlite3"},
                                         {"id":"gone"}]})");
  auto [n, err] = LoadDataSourceConfigFromFile("ds.json");
  ASSERT_FALSE(err) << err.Message();
  // The removal counts as a processed entry, so n can exceed the number of datasources left
  // registered.
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(toolkit::db::getDatasourceConfig("gone"));
}

TEST_F(DataSourceConfigTest, AnObjectOfDatasourcesIsReadInDocumentOrder) {
  // Both members carry the id "obj", so the one read last wins. "z" stands before "a" in the text:
  // reading in document order leaves second.db, whereas sorting by key would leave first.db.
  WriteFile("ds.json", R"({"datasource":{"z":{"id":"obj","connstring":"first.db"},
                                         "a":{"id":"obj","connstring":"second.db"}}})");
  auto [n, err] = LoadDataSourceConfigFromFile("ds.json");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(toolkit::db::getDatasourceConfig("obj")->connstring, "second.db");
}

TEST_F(DataSourceConfigTest, MissingDatasourceMemberLoadsNothingAndSaysSo) {
  WriteFile("ds.json", R"({"other":1})");
  auto [n, err] = LoadDataSourceConfigFromFile("ds.json");
  // A file without the member is valid and merely empty: no error, a count of 0, and the summary
  // line is still logged.
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Messages(toolkit::log::kLevelInfo), std::vector<std::string>{"加载数据源:0,配置文件[ds.json]"});
}

TEST_F(DataSourceConfigTest, LoggedConnectionStringsHaveTheirPasswordsMasked) {
  // The first entry has no id, so it is refused and quoted in a warning; the second loads and is
  // logged at debug level. Together they cover both spellings, "Pwd=" ended by a semicolon and
  // "password=" at the end of the text.
  WriteFile("ds.json", R"({"datasource":[
    {"connstring":"Driver=X;Uid=u;Pwd=secret1;","drivername":"adodb"},
    {"id":"masked","connstring":"host=h user=u password=secret2","drivername":"postgres"}
  ]})");
  auto [n, err] = LoadDataSourceConfigFromFile("ds.json");
  ASSERT_FALSE(err) << err.Message();
  // The refused entry is not counted, and it does not turn the load into an error.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Messages(toolkit::log::kLevelWarn),
            std::vector<std::string>{R"(加载失败{"connstring":"Driver=X;Uid=u;Pwd=***;","drivername":"adodb"})"});
  EXPECT_EQ(Messages(toolkit::log::kLevelDebug),
            std::vector<std::string>{"加载数据源配置[masked:host=h user=u password=***]"});
  // Both passwords contain "secret", so this one search covers them in the lines of every level,
  // including any not compared above.
  for (const auto& line : Captured().Lines()) EXPECT_EQ(line.message.find("secret"), std::string::npos);
  // The registry keeps the real text.
  EXPECT_EQ(toolkit::db::getDatasourceConfig("masked")->connstring, "host=h user=u password=secret2");
}

}  // namespace
