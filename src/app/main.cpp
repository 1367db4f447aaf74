// The service entry: start-up, serving, shutdown. There is no command line; the process
// finds its files from the path it was started with and the working folder.
#include <chrono>
#include <thread>

#include "project/conf/config.h"
#include "project/conf/project.h"
#include "toolkit/base/stdio.h"

namespace {

void RunService() {
  project::json::SuperValue config = project::conf::LoadConfigFromAnyWhere();
  if (!config) {
    toolkit::base::WriteStderr("缺少配置文件app.config.json");
    return;
  }
  const std::int64_t sidOffset = config.IntByPath("sid-offset", 0);
  (void)sidOffset;  // handed to the ingestion handler once it is registered here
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
