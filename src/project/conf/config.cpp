/*
 * Tries candidate paths in order and stops at the first file that yields a value. The per-file
 * loader stores that value in LocalConfig, and the search returns it from there. The start-up
 * entry then copies the result to AppConfig too. A failed candidate only moves the search on.
 */
#include "project/conf/config.h"

#include "toolkit/base/paths.h"
#include "toolkit/log/logger.h"

namespace project::conf {

using project::json::SuperValue;
using toolkit::base::PathSeparator;

SuperValue AppConfig;
SuperValue LocalConfig;

std::vector<std::string> ConfigCandidates(std::string_view exeName, std::string_view exeFolder) {
  const std::string name = std::string(exeName) + ".config.json";
  const std::string folder = std::string(exeFolder) + std::string(PathSeparator);
  const std::string config = "config" + std::string(PathSeparator);
  return {
      name,
      folder + name,
      folder + "app.config.json",
      folder + config + "app.config.json",
      config + "app.config.json",
      "app.config.json",
  };
}

SuperValue LoadConfigFromAnyWhere() {
  // When no candidate works, both globals are overwritten with the empty value, whereas the search
  // alone leaves LocalConfig as it was.
  SuperValue found = ReloadConfigFromLocal();
  AppConfig = found;
  LocalConfig = found;
  return found;
}

SuperValue ReloadConfigFromLocal() {
  return ReloadConfigFromCandidates(
      ConfigCandidates(toolkit::base::ExecutableName(), toolkit::base::GetExecuteFileDirectory()));
}

SuperValue ReloadConfigFromCandidates(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    if (ReloadConfigFromLocalFromFile(path)) return LocalConfig;
  }
  return SuperValue();
}

bool ReloadConfigFromLocalFromFile(const std::string& path) {
  if (!toolkit::base::FileIsExists(path)) return false;
  SuperValue value = ReloadConfigFromAFile(path);
  // LocalConfig is assigned only past this check, so a broken file leaves the earlier
  // configuration in place.
  if (!value) return false;
  LocalConfig = value;
  toolkit::log::Infof("加载配置文件成功:%s", path);
  return true;
}

SuperValue ReloadConfigFromAFile(const std::string& path) {
  auto [value, err] = project::json::NewSVFromFile(path);
  if (err) {
    toolkit::log::Errf("加载配置文件[%s]出现异常:%s", path, err.Message());
    return SuperValue();
  }
  return value;
}

}  // namespace project::conf
