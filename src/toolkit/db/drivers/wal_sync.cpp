#include "toolkit/db/drivers/wal_sync.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "toolkit/base/format.h"
#include "toolkit/base/platform.h"
#include "toolkit/db/sql.h"

namespace toolkit::db::drivers {

using toolkit::base::MutexLock;

WalSync::~WalSync() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t WalSync::Committed() {
  MutexLock lock(mu_);
  return ++committed_;
}

bool WalSync::Failed() {
  MutexLock lock(mu_);
  return static_cast<bool>(failure_);
}

toolkit::base::Error WalSync::WaitDurable(std::uint64_t commit) {
  MutexLock lock(mu_);
  while (durable_ < commit && !failure_) {
    if (syncing_ >= commit) {
      lock.Wait(synced_, [&]() REQUIRES(mu_) { return durable_ >= commit || failure_; });
      continue;
    }
    // A sync covers what was written before it began: every commit numbered by now. It starts
    // at once, beside one still running for earlier commits, so no commit waits for two.
    if (Error err = OpenLogLocked()) {
      failure_ = err;
      break;
    }
    const std::uint64_t covered = committed_;
    if (fd_ < 0) {  // SQLite makes the log before it writes a frame: no commit wrote anything
      durable_ = covered;
      break;
    }
    syncing_ = covered;
    lock.Unlock();
    const bool synced = toolkit::base::SyncFileData(fd_) == 0;
    const int syncErrno = errno;
    lock.Lock();
    if (synced) {
      durable_ = std::max(durable_, covered);
    } else if (!failure_) {
      failure_ = Error(toolkit::base::Sprintf("sqlite: sync of the write-ahead log %s failed: %s", logPath_,
                                              std::generic_category().message(syncErrno)),
                       ErrCodeCommitUnsettled);
    }
    synced_.notify_all();
  }
  return durable_ >= commit ? toolkit::base::Error() : failure_;
}

toolkit::base::Error WalSync::OpenLogLocked() {
  if (fd_ >= 0) return {};
  fd_ = ::open(logPath_.c_str(), O_RDWR | toolkit::base::kOpenPrivate);
  if (fd_ >= 0 || errno == ENOENT) return {};  // no log yet: looked for again by the next sync
  return Error(toolkit::base::Sprintf("sqlite: cannot open the write-ahead log %s to sync it: %s", logPath_,
                                      std::generic_category().message(errno)),
               ErrCodeCommitUnsettled);
}

}  // namespace toolkit::db::drivers
