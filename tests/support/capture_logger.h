// A logger for tests that keeps every formatted message with its level, so that a test can
// check the exact lines a component logs. Install with toolkit::log::SetLogger.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "toolkit/base/format.h"
#include "toolkit/log/logger.h"

namespace test {

struct CapturedLine {
  toolkit::log::LogLevel level;
  std::string message;
};

class CaptureLogger final : public toolkit::log::ILogger {
 public:
  using Args = toolkit::log::Args;
  using Where = toolkit::log::Where;

  std::vector<CapturedLine> Lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }
  void Clear() {
    std::lock_guard guard(lock_);
    lines_.clear();
  }

  void Close() override {}
  void Log(toolkit::log::LogLevel level, std::string_view, std::string_view format, Args args, Where) override {
    std::string message;
    if (format.empty())
      toolkit::base::AppendSprint(message, args);
    else
      message = toolkit::base::Sprintf(format, args);
    std::lock_guard guard(lock_);
    lines_.push_back({level, std::move(message)});
  }

 private:
  mutable std::mutex lock_;
  std::vector<CapturedLine> lines_;
};

}  // namespace test
