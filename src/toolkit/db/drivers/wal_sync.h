// WalSync: makes the commits of one SQLite connection durable in groups, outside the
// connection.
//
// The connection runs with synchronous=NORMAL, so COMMIT writes its frames to the write-ahead
// log without waiting for the disk, and SQLite still syncs the log before each checkpoint and
// the database file after it. Each commit is numbered (Committed) once COMMIT has returned;
// WaitDurable(n) returns once an fdatasync of the log that began after commit n was numbered
// has finished. A wait whose commit no running sync covers starts one at once, beside those
// still running, so no commit waits for a sync that began before it and then for its own;
// the commits made while one sync runs share the next. So the connection goes back to its
// pool at once, the next transaction commits while this one's log is synced, and the log's
// syncs keep pace with its commits. The log is the same file for the connection's life
// (SQLite keeps it open and writes it over from its start, never replaces it), opened here
// by path at the first sync; until SQLite has made it, no commit has written anything.
// Errors (ErrCodeCommitUnsettled: the commit is in the database but may not survive a power
// cut): "sqlite: cannot open the write-ahead log %s to sync it: %s", "sqlite: sync of the
// write-ahead log %s failed: %s". A failure sticks: after a failed sync the system may have
// dropped pages it never wrote, so no later sync can vouch for them; every later wait fails
// the same way and Failed() tells the connection to be replaced.
// Thread safety: Committed from the connection's thread; WaitDurable and Failed from any.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>

#include "toolkit/base/error.h"
#include "toolkit/base/mutex.h"

namespace toolkit::db::drivers {

class WalSync {
 public:
  explicit WalSync(std::string logPath) : logPath_(std::move(logPath)) {}
  ~WalSync();
  WalSync(const WalSync&) = delete;
  WalSync& operator=(const WalSync&) = delete;

  // The number of the commit that has just returned.
  std::uint64_t Committed();
  // Returns once commit is on stable storage, or the reason it cannot be known to be.
  toolkit::base::Error WaitDurable(std::uint64_t commit);
  bool Failed();

 private:
  // Opens the log once it exists; the error when it cannot be opened.
  toolkit::base::Error OpenLogLocked() REQUIRES(mu_);

  const std::string logPath_;
  toolkit::base::Mutex mu_;
  std::condition_variable synced_;
  std::uint64_t committed_ GUARDED_BY(mu_) = 0;  // commits numbered so far
  std::uint64_t durable_ GUARDED_BY(mu_) = 0;    // every commit up to this one is on disk
  std::uint64_t syncing_ GUARDED_BY(mu_) = 0;    // the last commit a sync under way covers
  toolkit::base::Error failure_ GUARDED_BY(mu_);
  // Set once under mu_, then only read, by the syncing waiters outside it.
  int fd_ = -1;
};

}  // namespace toolkit::db::drivers
