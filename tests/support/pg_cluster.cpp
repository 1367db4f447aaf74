#include "support/pg_cluster.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/socket.h"

namespace test {

namespace {

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// pg_ctl's path when clusters can be run here, else nullptr with the reason.
const char* PgCtl(std::string& reason) {
#ifdef _WIN32
  reason = "the cluster is run by initdb, pg_ctl and runuser, Linux programs a Windows program cannot start";
  return nullptr;
#else
  const char* ctl = std::getenv("PG_TEST_CTL");
  if (ctl == nullptr || *ctl == '\0') {
    reason = "no PostgreSQL binaries (PG_TEST_CTL)";
    return nullptr;
  }
  if (::geteuid() != 0) {
    reason = "running a PostgreSQL cluster needs root (runuser -u postgres)";
    return nullptr;
  }
  return ctl;
#endif
}

// A port of 127.0.0.1 that nobody listens on right now; the kernel does not hand it out again at once.
std::uint16_t FreePort() {
  std::uint16_t port = 0;
  const net::Socket listener = net::Listen(port);
  if (listener == net::kNoSocket) throw std::runtime_error("no free port");
  net::Close(listener);
  return port;
}

}  // namespace

// PostgreSQL's defaults serve streaming replication: wal_level replica, max_wal_senders 10,
// hot_standby on, and initdb's pg_hba.conf lets replication connections from 127.0.0.1 in.
std::unique_ptr<PgCluster> PgCluster::Make(std::string& reason, std::vector<std::string> settings) {
  const char* ctl = PgCtl(reason);
  if (ctl == nullptr) return nullptr;
  std::unique_ptr<PgCluster> cluster(new PgCluster(ctl, std::move(settings)));
  if (!Run("chown postgres " + cluster->dir_) ||
      !Run("runuser -u postgres -- " + cluster->Tool("initdb") + " -D " + cluster->dir_ +
           "/data -U svc -E UTF8 --locale=C.UTF-8 --auth=trust --no-sync") ||
      !cluster->Start()) {
    reason = "cannot set up a PostgreSQL cluster in " + cluster->dir_;
    return nullptr;
  }
  return cluster;
}

// A fast checkpoint: the default spreads the one the copy starts with over minutes.
std::unique_ptr<PgCluster> PgCluster::MakeStandby(const PgCluster& primary, std::string& reason,
                                                  std::vector<std::string> settings) {
  std::unique_ptr<PgCluster> standby(new PgCluster(primary.ctl_, std::move(settings)));
  if (!Run("chown postgres " + standby->dir_) ||
      !Run("runuser -u postgres -- " + standby->Tool("pg_basebackup") + " -h 127.0.0.1 -p " +
           std::to_string(primary.port_) + " -U svc -D " + standby->dir_ +
           "/data -R -X stream --checkpoint=fast --no-sync") ||
      !standby->Start()) {
    reason = "cannot copy the PostgreSQL cluster on port " + std::to_string(primary.port_) + " into a standby in " +
             standby->dir_;
    return nullptr;
  }
  return standby;
}

PgCluster::PgCluster(std::string ctl, std::vector<std::string> settings)
    : ctl_(std::move(ctl)), settings_(std::move(settings)), port_(FreePort()), dir_(folder_.Path()) {}

PgCluster::~PgCluster() {
  if (!killed_) Run(Ctl() + " -m immediate stop");
}

// pg_ctl hands the options to a shell: each setting is quoted against it.
bool PgCluster::Start() {
  std::string options = "-p " + std::to_string(port_) + " -k " + dir_ + " -c listen_addresses=127.0.0.1 -c fsync=off";
  for (const std::string& setting : settings_) options += " -c '" + setting + "'";
  if (!Run(Ctl() + " -l " + dir_ + "/log -w -o \"" + options + "\" start")) return false;
  killed_ = false;
  return true;
}

bool PgCluster::Stop(const std::string& mode) { return Run(Ctl() + " -m " + mode + " stop"); }

bool PgCluster::Signal(const char* signal) {
  std::ifstream pidFile(dir_ + "/data/postmaster.pid");
  std::string postmaster;
  if (!std::getline(pidFile, postmaster) || postmaster.empty()) return false;
  return Run(std::string("kill -") + signal + " " + postmaster + " $(pgrep -P " + postmaster + ")");
}

bool PgCluster::Kill() {
  killed_ = Signal("KILL");
  return killed_;
}

bool PgCluster::Promote() { return Run(Ctl() + " -w promote"); }

std::string PgCluster::Connstring() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=svc";
}

std::string PgCluster::Ctl() const { return "runuser -u postgres -- " + ctl_ + " -D " + dir_ + "/data"; }

std::string PgCluster::Tool(const char* name) const {
  return std::filesystem::path(ctl_).replace_filename(name).string();
}

}  // namespace test
