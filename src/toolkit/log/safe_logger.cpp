#include "toolkit/log/safe_logger.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>
#include <vector>

#include "toolkit/base/format.h"
#include "toolkit/base/stdio.h"
#include "toolkit/crash/recover.h"
#include "toolkit/log/record_pool.h"
#include "toolkit/log/source.h"

namespace toolkit::log {
namespace {

using namespace std::chrono_literals;

constexpr auto kOverflowReportInterval = 120s;
constexpr auto kIdlePoll = 100ms;
// Records the routine takes out of the cache under one lock.
constexpr std::size_t kBatch = 256;

// A writer's default text form in the overflow report: its dynamic type's name.
std::string WriterText(const ILogWriter* writer) {
  if (writer == nullptr) return "<nil>";
  const char* mangled = typeid(*writer).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string text = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return text;
}

}  // namespace

SafeLogger::SafeLogger(int maxcachenum) : maxcachenum_(maxcachenum) {
  routine_ = toolkit::crash::SpawnFunc([this] { innerStart(); });
}

SafeLogger::~SafeLogger() {
  if (routine_.joinable()) Close();
}

std::shared_ptr<SafeLogger> NewSafeLogger(int maxcachenum) { return std::make_shared<SafeLogger>(maxcachenum); }

void SafeLogger::AddWriter(std::shared_ptr<ILogWriter> writer) { listener_.Add(std::move(writer)); }

void SafeLogger::Log(LogLevel level, std::string_view typestr, std::string_view format, Args args, Where where) {
  auto record = NewLogRecord();
  record->Level = level;
  record->Created = toolkit::base::Now();
  record->Source = SourceOf(where);
  record->Typestr = typestr;
  record->Msg.reserve(format.size() + 48);  // at most one allocation, and none for a reused record
  if (format.empty())
    toolkit::base::AppendSprint(record->Msg, args);
  else if (args.empty())
    record->Msg = format;
  else
    toolkit::base::AppendSprintf(record->Msg, format, args);
  innerPushCache(std::move(record));
}

std::int32_t SafeLogger::CacheCount() const {
  // Both counters wrap alike; their distance is the number cached.
  const auto pushed = static_cast<std::uint32_t>(push_cnt_.load(std::memory_order_relaxed));
  const auto handed = static_cast<std::uint32_t>(handed_cnt_.load(std::memory_order_relaxed));
  return static_cast<std::int32_t>(pushed - handed);
}

bool SafeLogger::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  toolkit::base::MutexLock lock(drainMu_);
  return lock.WaitUntil(drained_, deadline, [this] { return CacheCount() == 0; });
}

void SafeLogger::innerPushCache(LogRecordPtr record) {
  // Count and append are separate steps: concurrent callers may overshoot the limit by
  // their number, which keeps the call to the queue's own lock.
  const std::int32_t count = CacheCount();
  if (maxcachenum_ <= 0 || count < maxcachenum_) {
    push_cnt_.fetch_add(1, std::memory_order_relaxed);
    cachelist_.Push(std::move(record));
    return;
  }
  std::int32_t idle = 0;
  if (check_flag_.compare_exchange_strong(idle, 1, std::memory_order_acquire)) {
    const toolkit::base::TimePoint now = toolkit::base::Now();
    if (check_overload_output_t_ == toolkit::base::TimePoint{} ||
        now - check_overload_output_t_ > kOverflowReportInterval) {
      reportOverflow(count);
      check_overload_output_t_ = now;
    }
    check_flag_.store(0, std::memory_order_release);
  }
  push_fail_cnt_.fetch_add(1, std::memory_order_relaxed);
}

void SafeLogger::reportOverflow(std::int32_t count) {
  std::string writer;
  long long elapsedMs = 0;
  {
    toolkit::base::MutexLock guard(cur_write_lock_);
    writer = WriterText(cur_write_);
    if (cur_write_ != nullptr)
      elapsedMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(toolkit::base::Now() - cur_write_start_t_).count();
  }
  toolkit::base::WriteStderr(toolkit::base::Sprintf(
      "[%s]日志堆积[%d]已经满了, 最大缓存数量[%d], 压入日志将被忽略, 当前日志执行:%v, 耗时:%d ms\n",
      toolkit::base::NowString(), count, maxcachenum_, writer, elapsedMs));
}

void SafeLogger::setCurWrite(const ILogWriter* writer) {
  toolkit::base::MutexLock guard(cur_write_lock_);
  cur_write_ = writer;
  cur_write_start_t_ = toolkit::base::Now();
}

void SafeLogger::innerStart() {
  std::vector<LogRecordPtr> batch;
  batch.reserve(kBatch);
  bool running = true;
  while (running) {
    batch.clear();
    if (cachelist_.PopBatch(batch, kBatch) == 0) {
      running = closeFlag_.load(std::memory_order_acquire) == 0;
      if (running) std::this_thread::sleep_for(kIdlePoll);
      continue;
    }
    for (const LogRecordPtr& record : batch) {
      // Close stops the routine after the record in hand; the rest of the batch is dropped
      // like the records still cached.
      running = record != nullptr && closeFlag_.load(std::memory_order_acquire) == 0;
      if (!running) break;
      handed_cnt_.store(handed_cnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      listener_.ForEach([&](const std::shared_ptr<ILogWriter>& writer) {
        setCurWrite(writer.get());
        writer->LogWrite(record);
      });
    }
    // Only the last record of a batch can empty the cache. Under the lock a waiter has either
    // not checked the count yet or is already waiting.
    if (CacheCount() == 0) {
      toolkit::base::MutexLock guard(drainMu_);
      drained_.notify_all();
    }
  }
  listener_.ForEach([](const std::shared_ptr<ILogWriter>& writer) { writer->Close(); });
}

void SafeLogger::Close() {
  closeFlag_.store(1, std::memory_order_release);
  cachelist_.Push(nullptr);
  toolkit::base::MutexLock guard(closeW_);
  if (routine_.joinable()) routine_.join();
}

}  // namespace toolkit::log
