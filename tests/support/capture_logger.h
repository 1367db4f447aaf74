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
  void Debug(Args args, Where) override { Keep(toolkit::log::kLevelDebug, Sprint(args)); }
  void DebugTypef(std::string_view, std::string_view f, Args args, Where) override {
    Keepf(toolkit::log::kLevelDebug, f, args);
  }
  void Debugf(std::string_view f, Args args, Where) override { Keepf(toolkit::log::kLevelDebug, f, args); }
  void Err(Args args, Where) override { Keep(toolkit::log::kLevelError, Sprint(args)); }
  void ErrTypef(std::string_view, std::string_view f, Args args, Where) override {
    Keepf(toolkit::log::kLevelError, f, args);
  }
  void Errf(std::string_view f, Args args, Where) override { Keepf(toolkit::log::kLevelError, f, args); }
  void Info(Args args, Where) override { Keep(toolkit::log::kLevelInfo, Sprint(args)); }
  void InfoTypef(std::string_view, std::string_view f, Args args, Where) override {
    Keepf(toolkit::log::kLevelInfo, f, args);
  }
  void Infof(std::string_view f, Args args, Where) override { Keepf(toolkit::log::kLevelInfo, f, args); }
  void Msgf(std::string_view, toolkit::log::LogLevel level, Where, std::string_view f, Args args) override {
    Keepf(level, f, args);
  }
  void Warn(Args args, Where) override { Keep(toolkit::log::kLevelWarn, Sprint(args)); }
  void WarnTypef(std::string_view, std::string_view f, Args args, Where) override {
    Keepf(toolkit::log::kLevelWarn, f, args);
  }
  void Warnf(std::string_view f, Args args, Where) override { Keepf(toolkit::log::kLevelWarn, f, args); }

 private:
  static std::string Sprint(Args args) {
    std::string out;
    toolkit::base::AppendSprint(out, args);
    return out;
  }
  void Keepf(toolkit::log::LogLevel level, std::string_view format, Args args) {
    Keep(level, toolkit::base::Sprintf(format, args));
  }
  void Keep(toolkit::log::LogLevel level, std::string message) {
    std::lock_guard guard(lock_);
    lines_.push_back({level, std::move(message)});
  }

  mutable std::mutex lock_;
  std::vector<CapturedLine> lines_;
};

}  // namespace test
