// Discovery of the application configuration, a JSON file found by a fixed search order.
//
// Candidates, in order (name = executable name + ".config.json", folder = the executable's
// folder, relative paths against the working directory):
//   name; folder/name; folder/app.config.json; folder/config/app.config.json;
//   config/app.config.json; app.config.json.
// The first that exists and parses becomes the configuration. A candidate that does not
// exist is skipped silently; one that exists (a folder counts) but cannot be read or parsed
// logs the error "加载配置文件[<path>]出现异常:<error>" and is skipped; the one used logs
// "加载配置文件成功:<path>" at information level. Both go through the process-wide logger.
// Thread safety: meant for start-up on the main thread; AppConfig and LocalConfig are
// written only there and afterwards only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "project/json/super_value.h"

namespace project::conf {

// The process-wide application configuration; none until LoadConfigFromAnyWhere found one.
extern project::json::SuperValue AppConfig;
// The configuration last loaded from a candidate file.
extern project::json::SuperValue LocalConfig;

// The six candidate paths for an executable of that name living in that folder.
std::vector<std::string> ConfigCandidates(std::string_view exeName, std::string_view exeFolder);

// ReloadConfigFromLocal, stored (none included) in AppConfig and LocalConfig.
project::json::SuperValue LoadConfigFromAnyWhere();
// The search over the candidates of this executable; none when no candidate succeeds.
project::json::SuperValue ReloadConfigFromLocal();
// The search over the given candidates, in order.
project::json::SuperValue ReloadConfigFromCandidates(const std::vector<std::string>& candidates);
// True when path exists and parses; LocalConfig then holds its value.
bool ReloadConfigFromLocalFromFile(const std::string& path);
// The parsed file, or none after logging the read or parse error.
project::json::SuperValue ReloadConfigFromAFile(const std::string& path);

}  // namespace project::conf
