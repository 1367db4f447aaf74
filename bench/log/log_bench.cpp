// SafeLogger beside spdlog's asynchronous logger, the same lines on both sides:
//   Call*             the cost of one log call on the caller's thread (ns per call, and the
//                     p50/p99 of single calls averaged over the calling threads), with a
//                     file writer behind the logger, or a writer that discards ("Null");
//                     back to back, "Bounded" (back to back into a cache of 1024 that
//                     drops the surplus, as the service runs), or "Paced" at a rate the
//                     writers keep up with
//   FileThroughput*   lines per second that reach a file while one caller logs 200000
//                     records as fast as it can; arg 0 flushes every line, otherwise the
//                     file is written through a buffer of 64 KiB (ours) or stdio (spdlog)
// Files go to a temporary folder removed at exit.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/log/file_writer.h"
#include "toolkit/log/safe_logger.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& BenchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("log-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] { fs::remove_all(BenchDir()); });
    return d;
  }();
  return dir;
}

// "[2026-01-02 10:11] [INFO] device 12 value 3.25 ok (log_bench.Log:70)" and spdlog's like.
constexpr const char* kOurFormat = "[%D %t] [%L] %M (%s)\n";
constexpr const char* kSpdPattern = "[%Y-%m-%d %H:%M] [%l] %v (%s:%#)";

enum class Sink { File, Null };

class NullWriter : public toolkit::log::ILogWriter {
 public:
  void LogWrite(const toolkit::log::LogRecordPtr&) override {}
  void Close() override {}
};

// The record cache of the service's own logger; beyond it records are dropped.
constexpr int kAppCache = 1024;

struct OurLogger {
  std::shared_ptr<toolkit::log::SafeLogger> logger;
  std::string path;

  // maxCache 0: no limit.
  OurLogger(const std::string& name, Sink sink, std::int64_t cacheSize, int maxCache = 0)
      : logger(toolkit::log::NewSafeLogger(maxCache)), path((BenchDir() / name).string()) {
    fs::remove(path);
    if (sink == Sink::Null) {
      logger->AddWriter(std::make_shared<NullWriter>());
      return;
    }
    auto writer = toolkit::log::NewLoggerTypeFileWriter(path);
    writer->SetMsgFormat(kOurFormat);
    writer->ConfigFileCacheSize(cacheSize);
    logger->AddWriter(writer);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer's executor starts its dispatcher
  }
  ~OurLogger() { logger->Close(); }
  void Log(int i) {
    const std::array<toolkit::base::Any, 2> args{toolkit::base::Any(i), toolkit::base::Any("3.25 ok")};
    logger->Infof("device %d value %s", args, std::source_location::current());
  }
};

struct SpdLogger {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
  std::string path;

  // By default a queue large enough that no call of the timed loops waits for room; with
  // slots, a queue of that many that drops its oldest records when full.
  SpdLogger(const std::string& name, Sink sink, bool flushEveryLine, std::size_t slots = 0)
      : path((BenchDir() / name).string()) {
    fs::remove(path);
    pool = std::make_shared<spdlog::details::thread_pool>(slots > 0 ? slots : 1 << 22, 1);
    spdlog::sink_ptr target;
    if (sink == Sink::Null)
      target = std::make_shared<spdlog::sinks::null_sink_mt>();
    else
      target = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    logger = std::make_shared<spdlog::async_logger>(
        name, target, pool,
        slots > 0 ? spdlog::async_overflow_policy::overrun_oldest : spdlog::async_overflow_policy::block);
    logger->set_pattern(kSpdPattern);
    if (flushEveryLine) logger->flush_on(spdlog::level::info);
  }
  void Log(int i) { SPDLOG_LOGGER_INFO(logger, "device {} value {}", i, "3.25 ok"); }
};

// One logger per benchmark, shared by its threads for the whole run. Only the call itself
// is timed. Back to back (pace 0) the callers outrun the writers and the backlog grows for
// the whole run: spdlog's queue is allocated up front, ours grows as it fills. "Bounded":
// back to back into the service's own cache size, both sides dropping what does not fit.
// Paced, each thread makes one call per pace and the writers keep up: what a call costs in
// a running service, caches cooled by the pause as they are by a handler's own work.
template <class L>
void Call(benchmark::State& state, L& target, std::chrono::microseconds pace = {}) {
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  int i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    target.Log(i++);
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (samples.size() < samples.capacity()) samples.push_back((end - start).count());
    if (pace.count() > 0) std::this_thread::sleep_for(pace);
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return static_cast<double>(samples[static_cast<std::size_t>(q * (samples.size() - 1))]); };
  state.counters["p50_ns"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

constexpr std::chrono::microseconds kPace{50};

void CallOursFile(benchmark::State& state) {
  static OurLogger ours("call-ours.log", Sink::File, 64 * 1024);
  Call(state, ours);
}
void CallSpdlogFile(benchmark::State& state) {
  static SpdLogger spd("call-spdlog.log", Sink::File, false);
  Call(state, spd);
}
void CallOursFileBounded(benchmark::State& state) {
  static OurLogger ours("call-ours-bounded.log", Sink::File, 64 * 1024, kAppCache);
  Call(state, ours);
}
void CallSpdlogFileBounded(benchmark::State& state) {
  static SpdLogger spd("call-spdlog-bounded.log", Sink::File, false, kAppCache);
  Call(state, spd);
}
void CallOursFilePaced(benchmark::State& state) {
  static OurLogger ours("call-ours-paced.log", Sink::File, 64 * 1024);
  Call(state, ours, kPace);
}
void CallSpdlogFilePaced(benchmark::State& state) {
  static SpdLogger spd("call-spdlog-paced.log", Sink::File, false);
  Call(state, spd, kPace);
}
void CallOursNull(benchmark::State& state) {
  static OurLogger ours("call-ours-null", Sink::Null, 0);
  Call(state, ours);
}
void CallSpdlogNull(benchmark::State& state) {
  static SpdLogger spd("call-spdlog-null", Sink::Null, false);
  Call(state, spd);
}
BENCHMARK(CallOursFile)->Threads(1)->Threads(4)->UseManualTime();
BENCHMARK(CallSpdlogFile)->Threads(1)->Threads(4)->UseManualTime();
BENCHMARK(CallOursFileBounded)->Threads(1)->Threads(4)->UseManualTime();
BENCHMARK(CallSpdlogFileBounded)->Threads(1)->Threads(4)->UseManualTime();
BENCHMARK(CallOursFilePaced)->Threads(1)->Threads(4)->UseManualTime()->Iterations(20000);
BENCHMARK(CallSpdlogFilePaced)->Threads(1)->Threads(4)->UseManualTime()->Iterations(20000);
BENCHMARK(CallOursNull)->Threads(1)->Threads(4)->UseManualTime();
BENCHMARK(CallSpdlogNull)->Threads(1)->Threads(4)->UseManualTime();

constexpr int kRecords = 200000;

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::size_t LineCount(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void ReportLines(benchmark::State& state, std::size_t delivered, double seconds) {
  const double perRun = static_cast<double>(delivered) / static_cast<double>(state.iterations());
  state.counters["delivered"] = perRun;
  state.counters["lost"] = kRecords - perRun;
  state.counters["lines_per_second"] = static_cast<double>(delivered) / seconds;
}

// The writer's queue per record type is bounded (4096 records), so under this overload
// lines are lost by design; what counts is the lines that reach the file per second. The
// clock stops at the file's last growth (seen by polling); with a buffer, the last partial
// buffer is written by Close, untimed.
void FileThroughputOurs(benchmark::State& state) {
  std::size_t delivered = 0;
  double seconds = 0;
  for (auto _ : state) {
    OurLogger ours("throughput-ours.log", Sink::File, state.range(0));
    const auto start = Clock::now();
    for (int i = 0; i < kRecords; ++i) ours.Log(i);
    auto lastGrowth = Clock::now();
    for (std::uintmax_t size = 0; Clock::now() - lastGrowth < std::chrono::milliseconds(300);) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      if (std::uintmax_t now = SizeOf(ours.path); now != size) {
        size = now;
        lastGrowth = Clock::now();
      }
    }
    const double elapsed = std::chrono::duration<double>(lastGrowth - start).count();
    ours.logger->Close();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    delivered += LineCount(ours.path);
  }
  ReportLines(state, delivered, seconds);
}

// The clock stops when spdlog's pool has written out its queue and closed the file.
void FileThroughputSpdlog(benchmark::State& state) {
  std::size_t delivered = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto spd = std::make_unique<SpdLogger>("throughput-spdlog.log", Sink::File, state.range(0) == 0);
    const std::string path = spd->path;
    const auto start = Clock::now();
    for (int i = 0; i < kRecords; ++i) spd->Log(i);
    spd.reset();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    delivered += LineCount(path);
  }
  ReportLines(state, delivered, seconds);
}

BENCHMARK(FileThroughputOurs)->Arg(0)->Arg(64 * 1024)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FileThroughputSpdlog)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
