// The datasource configuration: "datasource.config.json", found by a fixed search order and
// registered datasource by datasource with the registry of toolkit/db/registry.h.
//
// The file's member "datasource" holds the datasources: an array of objects, or an object
// whose member values are the datasources (read in document order). Members of one
// datasource, all read as text: "id" (an entry without one is skipped with the warning
// "加载失败<entry JSON>"), "connstring" (empty: remove the datasource), "drivername" (default
// "mysql"), "dbtype" (default and when empty: the driver name), "field-prefix",
// "field-suffix". Every registered entry logs "加载数据源配置[<id>:<connstring>]" at debug
// level; a loaded file logs "加载数据源:<n>,配置文件[<path>]" at information level.
// Passwords inside logged connection strings are masked (toolkit::db::MaskConnString).
// Errors: "找不到对应的配置文件[datasource.config.json]." when no candidate exists,
// "配置文件(<path>)不存在." for a missing file, the JSON reader's error for a file that
// cannot be read or parsed (nothing registered, nothing logged).
// Thread safety: meant for start-up, before any connection is opened (the registry must
// not be reconfigured while connections are being opened).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/json/super_value.h"
#include "toolkit/base/error.h"

namespace project::db {

using toolkit::base::Error;

inline constexpr std::string_view kDataSourceConfigFileName = "datasource.config.json";

// The candidates in the order they are tried: the executable's folder, its "config"
// subfolder, then the same two relative to the working folder.
std::vector<std::string> DataSourceConfigCandidates(std::string_view exeFolder);

// Loads the first candidate that exists (a folder of that name counts) for this executable.
std::pair<int, Error> LoadDataSourceConfigFromAnywhere();
// The same over the given candidates.
std::pair<int, Error> LoadDataSourceConfigFromCandidates(const std::vector<std::string>& candidates);
// Loads one file; the count is of the entries registered or removed.
std::pair<int, Error> LoadDataSourceConfigFromFile(const std::string& path);
// Registers the datasources of a "datasource" value; 0 when it is none.
int LoadDataSourceConfig(const project::json::SuperValue& list);

// Registers or updates a datasource, or removes it when connstring is empty. Always true.
bool ConfigDatasourceAll(const std::string& id, const std::string& connstring, const std::string& drivername,
                         const std::string& dbtype, const std::string& field_prefix, const std::string& field_suffix);
// The datasource's (field prefix, field suffix); both empty for an unregistered id.
std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(const std::string& id);

}  // namespace project::db
