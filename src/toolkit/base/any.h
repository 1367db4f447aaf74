// Any: the toolkit's dynamically typed value.
//
// It carries its own kind so that log arguments, key/value lists, SQL literals, queue
// entries, group identifiers and task arguments keep what they were made from: the signed
// widths 8/16/32/64 and the platform integer, the unsigned widths, 32/64-bit floats, bool,
// bytes, a date-time, a list, an Error, a function, or a shared reference to any object.
// Values compare and hash by kind and content (references and functions by identity), so
// an Any can key a map. DefaultText() is the "%v" form.
// Thread safety: a value type; copies share only immutable or caller-owned referents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include "toolkit/base/error.h"

namespace toolkit::base {

// The platform-sized integers, kept apart from the fixed 64-bit widths they share a size with.
struct PlatformInt {
  std::int64_t value;
  friend bool operator==(PlatformInt, PlatformInt) = default;
};
struct PlatformUint {
  std::uint64_t value;
  friend bool operator==(PlatformUint, PlatformUint) = default;
};

using Bytes = std::vector<std::uint8_t>;

// An instant together with the UTC offset of the zone it was taken in.
struct DateTime {
  std::chrono::system_clock::time_point time;
  std::int32_t utcOffsetSeconds = 0;

  static DateTime Local(std::chrono::system_clock::time_point t);  // offset of the local zone at t
  static DateTime LocalNow() { return Local(std::chrono::system_clock::now()); }
  // "YYYY-MM-DD hh:mm:ss" in the value's own zone.
  std::string Text() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A shared reference to an object of any type; compared by address.
struct Ref {
  std::shared_ptr<const void> ptr;
  const std::type_info* type = nullptr;
  std::string (*text)(const void*) = nullptr;  // default text form, may be null
  friend bool operator==(const Ref& a, const Ref& b) { return a.ptr == b.ptr; }
};

class Any;
using AnyList = std::vector<Any>;
using AnyFunc = std::shared_ptr<const std::function<void()>>;

class Any {
 public:
  enum class Kind : std::uint8_t {
    Empty,
    Text,
    Int8,
    Int16,
    Int32,
    Int64,
    Int,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Uint,
    Float32,
    Float64,
    Bool,
    Bytes,
    DateTime,
    List,
    Error,
    Func,
    Ref
  };

  Any() = default;
  Any(std::nullptr_t) {}
  Any(std::string v) : v_(std::move(v)) {}
  Any(std::string_view v) : v_(std::string(v)) {}
  Any(const char* v) : v_(std::string(v)) {}
  Any(char) = delete;  // ambiguous between a letter and a number: say which
  Any(signed char v) : v_(static_cast<std::int8_t>(v)) {}
  Any(short v) : v_(static_cast<std::int16_t>(v)) {}
  Any(int v) : v_(static_cast<std::int32_t>(v)) {}
  Any(long v) : v_(static_cast<std::int64_t>(v)) {}
  Any(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Any(PlatformInt v) : v_(v) {}
  Any(unsigned char v) : v_(static_cast<std::uint8_t>(v)) {}
  Any(unsigned short v) : v_(static_cast<std::uint16_t>(v)) {}
  Any(unsigned int v) : v_(static_cast<std::uint32_t>(v)) {}
  Any(unsigned long v) : v_(static_cast<std::uint64_t>(v)) {}
  Any(unsigned long long v) : v_(static_cast<std::uint64_t>(v)) {}
  Any(PlatformUint v) : v_(v) {}
  Any(float v) : v_(v) {}
  Any(double v) : v_(v) {}
  Any(bool v) : v_(v) {}
  Any(Bytes v) : v_(std::make_shared<const Bytes>(std::move(v))) {}
  Any(DateTime v) : v_(v) {}
  Any(AnyList v) : v_(std::make_shared<const AnyList>(std::move(v))) {}
  Any(toolkit::base::Error v) : v_(std::move(v)) {}
  Any(std::function<void()> f) : v_(std::make_shared<const std::function<void()>>(std::move(f))) {}
  Any(Ref v) : v_(std::move(v)) {}

  // A shared reference to obj, printed by text when given.
  template <class T>
  static Any Of(std::shared_ptr<T> obj, std::string (*text)(const void*) = nullptr) {
    return Any(Ref{std::shared_ptr<const void>(std::move(obj)), &typeid(T), text});
  }

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }
  bool IsEmpty() const { return GetKind() == Kind::Empty; }
  bool IsText() const { return GetKind() == Kind::Text; }

  // Typed access; nullptr when the kind differs.
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const Bytes* GetBytes() const;
  const AnyList* GetList() const;
  const std::function<void()>* GetFunc() const;
  // The referenced object when this is a reference to a T, else nullptr.
  template <class T>
  std::shared_ptr<const T> GetRef() const {
    const Ref* r = std::get_if<Ref>(&v_);
    if (r == nullptr || r->type == nullptr || *r->type != typeid(T)) return nullptr;
    return std::static_pointer_cast<const T>(r->ptr);
  }

  bool IsSignedInteger() const;    // any signed width or the platform integer
  bool IsUnsignedInteger() const;  // any unsigned width or the platform unsigned
  bool IsFloat() const;
  // The numeric value widened (integers wrap as two's complement); false when not a number.
  bool AsInt64(std::int64_t& out) const;
  bool AsUint64(std::uint64_t& out) const;
  bool AsDouble(double& out) const;

  // The "%v" form: an error's message, a text unchanged, numbers in decimal (floats shortest),
  // true/false, bytes and lists as "[a b c]", a date-time as its Text(), empty as "<nil>".
  std::string DefaultText() const;
  void AppendDefaultText(std::string& out) const;
  // Short name of the kind as the logs print it: "string", "int16", "uint", "float64", ...
  std::string TypeName() const;

  friend bool operator==(const Any& a, const Any& b);
  std::size_t Hash() const;

 private:
  using Variant = std::variant<std::monostate, std::string, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                               PlatformInt, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, PlatformUint,
                               float, double, bool, std::shared_ptr<const Bytes>, DateTime,
                               std::shared_ptr<const AnyList>, toolkit::base::Error, AnyFunc, Ref>;
  Variant v_;
};

struct AnyHash {
  std::size_t operator()(const Any& a) const { return a.Hash(); }
};

}  // namespace toolkit::base
