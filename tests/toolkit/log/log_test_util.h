// Small helpers for the writer tests: records at fixed instants, file contents, waiting for
// work that other threads finish.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "toolkit/log/logger.h"

namespace test {

using namespace std::chrono_literals;

// 2007-03-09 14:05:09 UTC plus the given days.
inline toolkit::base::TimePoint FixedTime(int plusDays = 0) {
  using namespace std::chrono;
  return sys_days{2007y / March / 9} + days{plusDays} + 14h + 5min + 9s;
}

inline toolkit::log::LogRecordPtr Record(toolkit::log::LogLevel level, std::string type, std::string msg,
                                         toolkit::base::TimePoint created = FixedTime()) {
  auto record = std::make_shared<toolkit::log::LogRecord>();
  record->Level = level;
  record->Created = created;
  record->Source = "app/x.F:1";
  record->Typestr = std::move(type);
  record->Msg = std::move(msg);
  return record;
}

// The whole file, or "" when it does not exist.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls until done() holds; false after ten seconds.
template <class Pred>
bool WaitUntil(Pred done) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

}  // namespace test
