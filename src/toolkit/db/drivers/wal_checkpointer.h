// WalCheckpointer: checkpoints one SQLite connection's write-ahead log on a thread of its own.
//
// By itself SQLite checkpoints inside the commit that takes the log past 1000 pages, and
// that commit then waits while the database file is written and synced: one request in a
// few hundred takes tens of milliseconds longer than the rest. Attached to a connection, the
// checkpointer turns that off; instead the connection's commits wake its thread once the
// log holds kCheckpointPages pages, and the thread runs a passive checkpoint (one that
// neither waits for nor blocks the writer) on a connection of its own to the same file. The
// thread and its connection start with the first such commit, so a connection that never
// fills its log (":memory:", read-only use) costs nothing.
// Errors: when the thread's connection cannot be opened, a warning of type "DB" names the
// reason, once, and the writer's commits checkpoint by themselves again, as SQLite would.
// Thread safety: the hook runs on whichever thread commits on the attached connection; the
// destructor stops and joins the thread and must run before that connection is closed.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace toolkit::db::drivers {

class WalCheckpointer {
 public:
  static constexpr int kCheckpointPages = 1000;

  // path and openFlags: as the writer's connection was opened.
  WalCheckpointer(std::string path, int openFlags) : path_(std::move(path)), openFlags_(openFlags) {}
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Takes over checkpointing for writer.
  void Attach(sqlite3* writer);

 private:
  static int OnCommit(void* self, sqlite3* db, const char* schema, int pages);
  void Wake();
  void Run();

  const std::string path_;
  const int openFlags_;
  std::atomic<bool> failed_{false};  // the writer checkpoints by itself
  std::mutex lock_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;  // started by the first full log; joined by the destructor
};

}  // namespace toolkit::db::drivers
