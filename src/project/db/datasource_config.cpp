/*
 * Feeds the toolkit's datasource registry from a JSON file. Control narrows from a list of
 * candidate paths to the first one present, then to the "datasource" value of its parsed document,
 * then to single entries, each of which is registered, removed or skipped. Every stage is a
 * function of its own, so a caller can enter with its own paths, one file or an already parsed
 * value. The registry holds all the resulting state; the loaders here only hand back a count,
 * which is 0 whenever an error comes with it.
 */
#include "project/db/datasource_config.h"

#include <optional>

#include "toolkit/base/format.h"
#include "toolkit/base/paths.h"
#include "toolkit/db/conn_mask.h"
#include "toolkit/db/registry.h"
#include "toolkit/log/logger.h"

namespace project::db {

namespace {

using project::json::SuperValue;
using toolkit::base::PathSeparator;
using toolkit::base::Sprintf;

// The entry's JSON text for the log, its connection string masked. The entry is shared with
// the parsed document, so the masking happens on a copy.
std::string MaskedEntryText(const SuperValue& entry) {
  std::string text = entry.AsJSONBytesEx(false, false);
  const std::string connstring = entry.StringByName("connstring", "");
  const std::string masked = toolkit::db::MaskConnString(connstring);
  // When masking changes nothing, the text already serialised can be logged as it is and the
  // second parse is spared.
  if (masked == connstring) return text;
  auto [copy, err] = project::json::NewSVFromBuf(text);
  if (err) return text;
  copy.SetKeyValue("connstring", masked);
  return copy.AsJSONBytesEx(false, false);
}

}  // namespace

std::vector<std::string> DataSourceConfigCandidates(std::string_view exeFolder) {
  const std::string name(kDataSourceConfigFileName);
  const std::string sep(PathSeparator);
  // The separator is always appended, so with "/" as separator a folder "/opt/app" gives
  // "/opt/app/datasource.config.json" and "/opt/app/config/datasource.config.json".
  const std::string folder = std::string(exeFolder) + sep;
  return {folder + name, folder + "config" + sep + name, name, "config" + sep + name};
}

std::pair<int, Error> LoadDataSourceConfigFromAnywhere() {
  return LoadDataSourceConfigFromCandidates(DataSourceConfigCandidates(toolkit::base::GetExecuteFileDirectory()));
}

std::pair<int, Error> LoadDataSourceConfigFromCandidates(const std::vector<std::string>& candidates) {
  // The search ends at the first path that exists. If that file then fails to parse, its error is
  // returned and the later candidates are not tried.
  if (std::optional<std::string> path = toolkit::base::FirstExistingPath(candidates))
    return LoadDataSourceConfigFromFile(*path);
  return {0, Error(Sprintf("找不到对应的配置文件[%s].", kDataSourceConfigFileName))};
}

std::pair<int, Error> LoadDataSourceConfigFromFile(const std::string& path) {
  // Checked before reading so that a missing file gets its own message instead of the reader's.
  if (!toolkit::base::FileIsExists(path)) return {0, Error(Sprintf("配置文件(%s)不存在.", path))};
  auto [document, err] = project::json::NewSVFromFile(path);
  if (err) return {0, err};
  // A document that parses but has no datasources is no failure: the result is 0 with an empty
  // error, and the information line is still logged.
  const int n = LoadDataSourceConfig(document.ValueByName("datasource"));
  toolkit::log::Infof("加载数据源:%d,配置文件[%s]", n, path);
  return {n, Error()};
}

int LoadDataSourceConfig(const SuperValue& list) {
  int loaded = 0;
  // Entries are applied in document order and are not checked against each other: two with the
  // same id both reach the registry, the later one last, and both are counted.
  for (std::size_t i = 0, n = list.Count(); i < n; ++i) {
    const SuperValue entry = list.ValueByIndex(i);
    const std::string id = entry.StringByName("id", "");
    const std::string connstring = entry.StringByName("connstring", "");
    const std::string drivername = entry.StringByName("drivername", "mysql");
    if (id.empty()) {
      toolkit::log::Warnf("加载失败%s", MaskedEntryText(entry));
      // One bad entry does not end the load: ids "a", "" and "b" give a count of 2.
      continue;
    }
    // The defaults chain: an entry with neither member gets "mysql" for both. A dbtype that is
    // present but empty passes through here and is replaced in ConfigDatasourceAll.
    const std::string dbtype = entry.StringByName("dbtype", drivername);
    ConfigDatasourceAll(id, connstring, drivername, dbtype, entry.StringByName("field-prefix", ""),
                        entry.StringByName("field-suffix", ""));
    toolkit::log::Debugf("加载数据源配置[%s:%s]", id, toolkit::db::MaskConnString(connstring));
    ++loaded;
  }
  return loaded;
}

bool ConfigDatasourceAll(const std::string& id, const std::string& connstring, const std::string& drivername,
                         const std::string& dbtype, const std::string& field_prefix, const std::string& field_suffix) {
  if (connstring.empty()) {
    toolkit::db::RemoveDatasource(id);
  } else {
    toolkit::db::ConfigDatasource(id, connstring, drivername, dbtype.empty() ? drivername : dbtype, field_prefix,
                                  field_suffix);
  }
  return true;
}

std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(const std::string& id) {
  return toolkit::db::GetDatasourceFieldPrefixAndSuffix(id);
}

}  // namespace project::db
