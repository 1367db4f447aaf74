// The service entry: start-up, serving, shutdown. There is no command line; the process
// finds its files from the path it was started with and the working folder.
#include <chrono>
#include <thread>

#include "app/ingest.h"
#include "project/conf/config.h"
#include "project/conf/project.h"
#include "project/db/datasource_config.h"
#include "project/http/router.h"
#include "project/http/start.h"
#include "toolkit/base/stdio.h"

namespace {

void RunService() {
  project::json::SuperValue config = project::conf::LoadConfigFromAnyWhere();
  if (!config) {
    toolkit::base::WriteStderr("缺少配置文件app.config.json");
    return;
  }
  (void)project::db::LoadDataSourceConfigFromAnywhere();  // without datasources every request answers 503
  const std::int64_t sidOffset = config.IntByPath("sid-offset", 0);
  project::http::HandleFunc("/modbus/data/post",
                            [sidOffset](project::http::ResponseWriter& w, const project::http::Request& r) {
                              app::HandleDeviceDataPost(sidOffset, w, r);
                            });
  (void)project::http::StartHttpSvrFromConfEx(config);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main() {
  project::conf::StartProj();
  try {
    RunService();
  } catch (...) {
    // The shutdown still runs; the rethrown failure then ends the process with its report.
    project::conf::DeferProj();
    throw;
  }
  project::conf::DeferProj();
  return 0;
}
