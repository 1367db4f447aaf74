#include "toolkit/db/drivers/wal_checkpointer.h"

#include "toolkit/db/wait_limits.h"
#include "toolkit/log/logger.h"

namespace toolkit::db::drivers {

WalCheckpointer::~WalCheckpointer() {
  {
    toolkit::base::MutexLock guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// Replaces the hook through which SQLite runs its own automatic checkpoints.
void WalCheckpointer::Attach(sqlite3* writer) { sqlite3_wal_hook(writer, &WalCheckpointer::OnCommit, this); }

int WalCheckpointer::OnCommit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  if (pages < checkpointer->lastPages_) checkpointer->freshLog_ = true;
  checkpointer->lastPages_ = pages;
  if (checkpointer->failed_.load(std::memory_order_acquire)) {
    if (pages >= kCheckpointPages) sqlite3_wal_checkpoint(db, schema);  // what SQLite's own hook does
    return SQLITE_OK;
  }
  if (checkpointer->passing_.load(std::memory_order_acquire)) return SQLITE_OK;  // a later commit looks again
  const int behind = pages - (checkpointer->freshLog_ ? 0 : checkpointer->copied_.load(std::memory_order_acquire));
  if (behind >= kPassPages && pages < kLogLimitPages) {
    checkpointer->freshLog_ = false;
    checkpointer->Wake();
  } else if (pages >= kCheckpointPages) {
    // Nothing commits while this hook runs, so this copies the whole log.
    sqlite3_wal_checkpoint(db, schema);
    checkpointer->copied_.store(pages, std::memory_order_release);
  }
  return SQLITE_OK;
}

void WalCheckpointer::Wake() {
  toolkit::base::MutexLock guard(lock_);
  if (stopping_) return;
  passing_.store(true, std::memory_order_release);
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  wake_.notify_one();
}

void WalCheckpointer::Run() {
  sqlite3* db = nullptr;
  // A connection opens the log when it first reads; until then it has nothing to checkpoint.
  // That read may meet a writer's lock and waits for it as the writer's connection would.
  const bool opened = sqlite3_open_v2(path_.c_str(), &db, openFlags_ & ~SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  if (opened) sqlite3_busy_timeout(db, static_cast<int>(DatabaseTimeout().count()));
  if (!opened || sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    toolkit::log::WarnTypef("DB", "sqlite: checkpoints stay with the committing connection: %s",
                            std::string(db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close_v2(db);
    failed_.store(true, std::memory_order_release);
    passing_.store(false, std::memory_order_release);
    return;
  }
  toolkit::base::MutexLock guard(lock_);
  for (;;) {
    guard.Wait(wake_, [this]() REQUIRES(lock_) { return passing_.load(std::memory_order_relaxed) || stopping_; });
    if (stopping_) break;
    guard.Unlock();
    int copiedPages = 0;
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copiedPages) != SQLITE_OK) {
      copiedPages = 0;
    }
    copied_.store(copiedPages, std::memory_order_release);
    passing_.store(false, std::memory_order_release);
    guard.Lock();
  }
  guard.Unlock();
  sqlite3_close_v2(db);
}

}  // namespace toolkit::db::drivers
