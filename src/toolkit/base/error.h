// Error: the failure value returned beside a result.
//
// An empty Error means success; a set one holds its message text and an optional code from
// the failing layer's own enum (sql's SqlErrorCode, http's ServerErrorCode, std::errc for a
// system call), which callers test with Is(code) to classify a failure; texts are for people.
// [[nodiscard]]: a returned Error is handled or visibly dropped with (void).
// Cheap to copy and to test; immutable once made. Thread safety: a value type, no shared state.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

namespace toolkit::base {

template <class E>
concept ErrorCodeEnum = std::is_enum_v<E>;

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : set_(true), message_(std::move(message)) {}
  template <ErrorCodeEnum Code>
  Error(std::string message, Code code)
      : set_(true), code_(static_cast<int>(code)), domain_(&kDomain<Code>), message_(std::move(message)) {}

  explicit operator bool() const { return set_; }
  bool Ok() const { return !set_; }
  const std::string& Message() const { return message_; }
  // The code's number within its enum; 0 when the error has none.
  int Code() const { return code_; }
  // Whether this is a failure with exactly this code: of the same enum and the same value.
  template <ErrorCodeEnum Code>
  bool Is(Code code) const {
    return set_ && domain_ == &kDomain<Code> && code_ == static_cast<int>(code);
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.code_ == b.code_ && a.domain_ == b.domain_ && a.message_ == b.message_;
  }

 private:
  // One address per code enum, so that equal numbers of two layers never match.
  template <ErrorCodeEnum Code>
  static constexpr char kDomain = 0;

  bool set_ = false;
  int code_ = 0;
  const char* domain_ = nullptr;
  std::string message_;
};

}  // namespace toolkit::base
