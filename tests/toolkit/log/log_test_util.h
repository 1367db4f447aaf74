// Small helpers for the writer tests: records at fixed instants, file contents and sizes, and
// WaitUntil (support/wait.h) for work that other threads finish.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/file_size.h"
#include "support/wait.h"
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

}  // namespace test
