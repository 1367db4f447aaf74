// SafeLogger: the application's asynchronous logger.
//
// A log call builds its LogRecord (message, Source, time) on the caller's thread and puts it
// into a bounded cache; it never waits for output and never fails. One writer routine takes
// records out in order and hands each to every writer in the order they were added. When
// the cache holds maxcachenum records (0 or less: no limit) further records are dropped and
// counted, and a report goes to the current standard error at most once every 120 seconds.
// Close stops the routine after the record in hand, closes every writer and returns; records
// still cached are not written. Records logged after Close are cached but never delivered.
// A writer that throws ends the routine (the failure goes to PanicHandler); its writers are
// then not closed and the cache fills up.
// Thread safety: every operation may be called from any thread. Writers receive LogWrite and
// Close from the writer routine only, one call at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "toolkit/base/mutex.h"
#include "toolkit/base/timetext.h"
#include "toolkit/concurrent/safe_list.h"
#include "toolkit/concurrent/sync_queue.h"
#include "toolkit/log/logger.h"

namespace toolkit::log {

class SafeLogger final : public ILogger {
 public:
  // Use NewSafeLogger.
  explicit SafeLogger(int maxcachenum);
  ~SafeLogger() override;
  SafeLogger(const SafeLogger&) = delete;
  SafeLogger& operator=(const SafeLogger&) = delete;

  void AddWriter(std::shared_ptr<ILogWriter> writer);

  // Builds one record and caches it. The message: the args' default texts (Sprint) when
  // format is empty; format unchanged when there are no args; else printf-style.
  void Log(LogLevel level, std::string_view typestr, std::string_view format, Args args, Where where) override;
  void Close() override;

  std::int32_t PushCount() const { return push_cnt_.load(std::memory_order_relaxed); }
  std::int32_t PushFailCount() const { return push_fail_cnt_.load(std::memory_order_relaxed); }
  // Records accepted and not yet handed to the writers.
  std::int32_t CacheCount() const;
  // Waits until CacheCount is 0 or deadline has passed; true when it is 0. Records the routine
  // will never take (after Close, or once a writer has thrown) keep it waiting until deadline.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);

 private:
  void innerPushCache(LogRecordPtr record);
  void innerStart();
  void reportOverflow(std::int32_t count) EXCLUDES(cur_write_lock_);
  void setCurWrite(const ILogWriter* writer) EXCLUDES(cur_write_lock_);

  std::atomic<std::int32_t> push_cnt_{0};
  std::atomic<std::int32_t> push_fail_cnt_{0};
  std::atomic<std::int32_t> handed_cnt_{0};  // written by the routine only
  std::atomic<std::int32_t> check_flag_{0};
  toolkit::base::TimePoint check_overload_output_t_{};  // guarded by check_flag_

  // The writer in hand and when it got the record, read together by the overflow report.
  toolkit::base::Mutex cur_write_lock_;
  const ILogWriter* cur_write_ GUARDED_BY(cur_write_lock_) = nullptr;  // kept alive by listener_
  toolkit::base::TimePoint cur_write_start_t_ GUARDED_BY(cur_write_lock_){};

  const int maxcachenum_;
  toolkit::concurrent::SyncQueue<LogRecordPtr> cachelist_;  // a null record ends the routine
  toolkit::concurrent::SafeList<std::shared_ptr<ILogWriter>> listener_;
  std::atomic<int> closeFlag_{0};
  // Signalled by the routine when it has handed over every cached record.
  toolkit::base::Mutex drainMu_;  // guards no state: no signal falls between a check and its wait
  std::condition_variable drained_;
  toolkit::base::Mutex closeW_;  // serialises the join of routine_
  std::thread routine_ GUARDED_BY(closeW_);
};

// A running logger whose cache holds at most maxcachenum records (0 or less: no limit).
std::shared_ptr<SafeLogger> NewSafeLogger(int maxcachenum);

}  // namespace toolkit::log
