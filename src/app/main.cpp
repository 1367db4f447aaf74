// The service entry: start-up, serving, shutdown. There is no command line; the process
// finds its files from the path it was started with and the working folder.
//
// On Windows the process runs as a Windows service when the service control manager starts
// it (app/platform/windows_service.h), else as a console program.
//
// Keys read here (README.md, "Application configuration", says what each means):
// "service.graceful-stop", "service.reload-on-sighup", "service.db-timeout"; the ingestion's
// keys are read by app/ingest.h, app/spool.h and app/ledger_sweeper.h, the server's by
// project/http/start.h. On a graceful stop the log is drained for at most 2 s before the
// logger closes.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/ingest.h"
#include "app/ledger_sweeper.h"
#include "app/platform/signals.h"
#ifdef _WIN32
#include "app/platform/windows_service.h"
#endif
#include "app/service_metrics.h"
#include "app/spool.h"
#include "app/spool_forwarder.h"
#include "project/conf/config.h"
#include "project/conf/project.h"
#include "project/db/dao_helper.h"
#include "project/db/datasource_config.h"
#include "project/http/health.h"
#include "project/http/router.h"
#include "project/http/start.h"
#include "toolkit/base/format.h"
#include "toolkit/base/platform.h"
#include "toolkit/base/stdio.h"
#include "toolkit/concurrent/multi_group_task.h"
#include "toolkit/db/wait_limits.h"
#include "toolkit/log/safe_logger.h"

namespace {

bool Enabled(const project::json::SuperValue& config, std::string_view key) {
  return config.StringByPath(key, "false") == "true";
}

// What the health and metrics pages read from the rest of the service. With a spool the
// service takes readings while either the database or the spool can keep them, and the page
// says how many requests wait in the spool.
void WireOperations(const app::Spool* spool) {
  (void)app::ServiceMetrics();  // on the page from the first scrape, before the first request
  project::http::SetHealthCheck([spool] {
    const bool spoolTakes = spool != nullptr && spool->Accepting();
    if (spoolTakes && spool->Contents().requests > 0) return true;
    project::db::DAOHelper dao = project::db::NewDAOHelper("main");
    if (dao.PrepareDBConn() || dao.Conn->Begin()) return spoolTakes;
    // A write that touches no row, undone: it fails when the table the service writes to is
    // not there, and when the database would only be read (a read-only file or server).
    const bool writable = !dao.Conn->Exec("DELETE FROM device_rt WHERE 1 = 0").second;
    (void)dao.Conn->RollBack();
    return writable || spoolTakes;
  });
  if (spool != nullptr) {
    project::http::SetHealthDetail(
        [spool] { return toolkit::base::Sprintf("\"spooled\":%d", spool->Contents().requests); });
  }
  if (auto* logger = dynamic_cast<toolkit::log::SafeLogger*>(project::conf::ProjLogger.get())) {
    app::BindLoggerCounters([logger] { return static_cast<std::uint64_t>(logger->PushCount()); },
                            [logger] { return static_cast<std::uint64_t>(logger->PushFailCount()); });
  }
  app::BindExecutorQueue([] {
    toolkit::concurrent::MultiGroupTask* console = toolkit::concurrent::DefaultWorkersIfMade();
    return static_cast<std::int64_t>(console != nullptr ? console->TaskCnt() : 0);
  });
}

// The driver of the ingestion datasource; empty when it is not configured.
std::string IngestDriverName() {
  project::db::DAOHelper dao = project::db::NewDAOHelper(std::string(app::kIngestDatasource));
  return dao.PrepareDBConn() ? std::string() : dao.DriverName;
}

// Runs the service; returns how long shutdown may wait for the log to drain.
std::chrono::milliseconds RunService() {
  project::json::SuperValue config = project::conf::LoadConfigFromAnyWhere();
  if (!config) {
    toolkit::base::WriteStderr("缺少配置文件app.config.json");
    return {};
  }
  toolkit::db::SetDatabaseTimeout(
      std::chrono::seconds(std::clamp<std::int64_t>(config.IntByPath("service.db-timeout", 10), 1, 3600)));
  (void)project::db::LoadDataSourceConfigFromAnywhere();  // without datasources every request answers 503
  const auto [settings, settingsError] = app::IngestSettingsFrom(config);
  if (settingsError) {
    toolkit::base::WriteStderr(settingsError.Message());
    return {};
  }
  // Live until serving has ended, so that every request handed to them is stored and answered.
  const app::SpoolOptions spoolOptions = app::SpoolOptionsFrom(config);
  std::optional<app::Spool> spool;
  if (!spoolOptions.path.empty()) spool.emplace(spoolOptions);
  app::CommitGroups::Options groupOptions = app::CommitGroupOptions(config, IngestDriverName());
  groupOptions.spool = spool ? &*spool : nullptr;
  app::CommitGroups groups(groupOptions);
  std::optional<app::SpoolForwarder> forwarder;
  if (spool) {
    forwarder.emplace(*spool, groups, std::string(app::kIngestDatasource),
                      groupOptions.maxRowsPerCommit * static_cast<std::size_t>(groupOptions.writers));
  }
  app::KeysInFlight keysInFlight;
  app::IngestEndpoint endpoint{groups, keysInFlight, settings};
  app::LedgerSweeper sweeper(app::LedgerSweeperOptions(config, std::string(app::kIngestDatasource)));
  project::http::DefaultServeMux().HandleAsync(
      std::string(app::kIngestPath),
      [&endpoint](project::http::ResponseWriter& w, const project::http::Request& r, project::http::ReplyLater reply) {
        app::HandleDeviceDataPost(endpoint, w, r, std::move(reply));
      });
  WireOperations(groupOptions.spool);
  const bool gracefulStop = Enabled(config, "service.graceful-stop");
  app::HandleServiceSignals(gracefulStop, Enabled(config, "service.reload-on-sighup"));
  (void)project::http::StartHttpSvrFromConfEx(config, {std::string(app::kIngestPath)});
  if (forwarder) forwarder->Stop();
  groups.Stop();
  sweeper.Stop();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return gracefulStop ? std::chrono::seconds(2) : std::chrono::milliseconds(0);
}

int RunProgram() {
  project::conf::StartProj();
  std::chrono::milliseconds drainFor{};
  try {
    drainFor = RunService();
  } catch (...) {
    // The shutdown still runs; the rethrown failure then ends the process with its report.
    project::conf::DeferProj();
    throw;
  }
  project::conf::DeferProj(drainFor);
  return 0;
}

}  // namespace

int main() {
  toolkit::base::PrepareConsole();
#ifdef _WIN32
  if (const std::optional<int> exitCode = app::RunAsServiceIfStartedByWindows(RunProgram)) return *exitCode;
#endif
  return RunProgram();
}
