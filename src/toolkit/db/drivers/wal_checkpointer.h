// WalCheckpointer: keeps one SQLite connection's write-ahead log short, doing most of the
// copying on a thread of its own.
//
// By itself SQLite checkpoints inside the commit that takes the log past 1000 pages, and
// that commit then waits while the whole log is copied into the database file and synced:
// its request takes ten milliseconds longer than the rest. Attached to a connection, the
// checkpointer takes over:
// - Passes: whenever kPassPages pages of the log are not yet in the database file, a commit
//   wakes the thread, which runs a passive checkpoint (one that neither waits for nor blocks
//   the writer) on a connection of its own to the same file.
// - Start over: SQLite writes the log from its beginning again only when a transaction
//   begins with all of it in the database file, which passes beside a busy writer never
//   reach. So a commit that finds kCheckpointPages pages in the log and fewer than
//   kPassPages not yet copied copies those itself; the next transaction starts the log over.
//   That commit still waits for two syncs, but no longer for the copy of the whole log.
//   Its sync of the log writes out what the passes have not synced yet, so small passes
//   keep that wait short.
// - Bound: the first commit that finds kLogLimitPages pages in the log and no pass running
//   copies whatever is left itself, so passes that cannot keep up (a slow disk) never let
//   the file grow without bound.
//   A reader that holds an old snapshot keeps the log from starting over, as in SQLite.
// The thread and its connection start with the first pass, so a connection that never
// writes much (":memory:", read-only use) costs nothing.
// Errors: when the thread's connection cannot be opened, a warning of type "DB" names the
// reason, once, and the writer's commits checkpoint by themselves again, as SQLite would.
// Thread safety: the hook runs on whichever thread commits on the attached connection (one at
// a time); the destructor stops and joins the thread and must run before that connection is
// closed.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>

#include "toolkit/base/mutex.h"

namespace toolkit::db::drivers {

class WalCheckpointer {
 public:
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kPassPages = 64;
  static constexpr int kLogLimitPages = 4 * kCheckpointPages;

  // path and openFlags: as the writer's connection was opened.
  WalCheckpointer(std::string path, int openFlags) : path_(std::move(path)), openFlags_(openFlags) {}
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Takes over checkpointing for writer.
  void Attach(sqlite3* writer);

 private:
  static int OnCommit(void* self, sqlite3* db, const char* schema, int pages);
  void Wake() EXCLUDES(lock_);
  void Run() EXCLUDES(lock_);

  const std::string path_;
  const int openFlags_;
  std::atomic<bool> failed_{false};   // the writer checkpoints by itself
  std::atomic<bool> passing_{false};  // woken and not yet through its pass; set under lock_
  std::atomic<int> copied_{0};        // pages of the log in the database file after the last pass
  // Seen only by the committing thread.
  int lastPages_ = 0;     // the log's pages after the previous commit
  bool freshLog_ = true;  // no pass yet since the log started (over)
  toolkit::base::Mutex lock_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(lock_) = false;
  std::thread thread_ GUARDED_BY(lock_);  // started by the first pass; joined by the destructor
};

}  // namespace toolkit::db::drivers
