// A throwaway PostgreSQL cluster in a folder of its own, run as the postgres user with initdb,
// pg_ctl and pg_basebackup from beside PG_TEST_CTL (as scripts/pg-test-server does), so that
// a test can stop, freeze, kill or promote it without disturbing the shared test server.
//
// Make gives a primary made by initdb (user svc, trust authentication, fsync off); MakeStandby
// a hot standby streaming from a primary, copied with pg_basebackup -R. Server settings given
// to Make go on the server's command line at every start rather than into its configuration
// files, which pg_basebackup copies: a standby does not inherit them (say, the primary's
// synchronous_standby_names, which would hold every commit of a promoted standby waiting for a
// standby of its own). Both start the cluster and give nullptr with the reason when it cannot
// be made here (not Linux, not root, no PG_TEST_CTL). The destructor stops the server at once
// and removes the folder.
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test {

class PgCluster {
 public:
  // settings: "name=value" pairs (values without single quotes), the cluster's own.
  static std::unique_ptr<PgCluster> Make(std::string& reason, std::vector<std::string> settings = {});
  static std::unique_ptr<PgCluster> MakeStandby(const PgCluster& primary, std::string& reason,
                                                std::vector<std::string> settings = {});
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // pg_ctl start, waiting until the server accepts connections (a hot standby: once it is
  // consistent).
  bool Start();
  // mode: "fast" (sessions end cleanly) or "immediate" (the server quits without a checkpoint).
  bool Stop(const std::string& mode);
  // The signal ("STOP", "CONT", "KILL") to the postmaster and every process of it.
  bool Signal(const char* signal);
  // A crash: SIGKILL to the postmaster and every process of it; their connections close
  // without a word from the server.
  bool Kill();
  // pg_ctl promote: a standby ends recovery and takes writes; waits until it does.
  bool Promote();

  std::uint16_t Port() const { return port_; }
  std::string Connstring() const;

 private:
  PgCluster(std::string ctl, std::vector<std::string> settings);
  std::string Ctl() const;
  std::string Tool(const char* name) const;

  TempDir folder_;  // removed after the server has stopped
  std::string ctl_;
  std::vector<std::string> settings_;
  std::uint16_t port_;
  std::string dir_;
  bool killed_ = false;  // its pid file names a dead postmaster, whose number may be reused
};

}  // namespace test
