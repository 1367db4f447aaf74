// Error: the failure value returned beside a result.
//
// An empty Error means success; a set one holds its message text and an optional numeric
// code that a layer may use to classify its failures (0 when unclassified). Cheap to copy
// and to test; immutable once made. Thread safety: a value type, no shared state.
#pragma once

#include <string>
#include <utility>

namespace toolkit::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : set_(true), code_(code), message_(std::move(message)) {}

  explicit operator bool() const { return set_; }
  bool Ok() const { return !set_; }
  const std::string& Message() const { return message_; }
  int Code() const { return code_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  bool set_ = false;
  int code_ = 0;
  std::string message_;
};

}  // namespace toolkit::base
