/*
 * Implements a dynamically typed value kept in a variant: access by kind, numeric widening, text,
 * equality and hashing, together with the text of a date-time in its own zone. The variant's index
 * serves both as the Kind and as the position in TypeName's table, so the alternatives, the enum
 * and the names must keep one common order. Lists are handled by recursion, their text, equality
 * and hash being built from those of their elements.
 */
#include "toolkit/base/any.h"

#include <charconv>
#include <ctime>

#include "toolkit/base/platform.h"
#include "toolkit/base/timetext.h"

namespace toolkit::base {

// The offset is looked up for t itself, so a summer instant gets the summer offset whatever the
// season now. Text later uses this stored offset and does not consult the local zone again.
DateTime DateTime::Local(std::chrono::system_clock::time_point t) {
  return DateTime{t, LocalUtcOffsetSeconds(std::chrono::system_clock::to_time_t(t))};
}

std::string DateTime::Text() const {
  // Shifting the instant and then formatting it as UTC gives the wall clock of the stored zone:
  // instant 0 with offset 3600 reads 01:00:00 on 1 January 1970.
  auto shifted = time + std::chrono::seconds(utcOffsetSeconds);
  // Half a second before the epoch truncates to 0, which lies after the instant, so the check
  // below steps back to -1 and the text ends in 23:59:59.
  std::time_t secs = std::chrono::system_clock::to_time_t(shifted);
  // to_time_t truncates toward zero; instants before 1970 need the floor.
  if (shifted < std::chrono::system_clock::from_time_t(secs)) --secs;
  return FormatDateTime(UtcCalendar(secs));
}

// The pointer leads into storage shared between copies of the value, so it stays valid only while
// one of them still holds it. The same goes for GetList and GetFunc.
const Bytes* Any::GetBytes() const {
  auto p = std::get_if<std::shared_ptr<const Bytes>>(&v_);
  return p ? p->get() : nullptr;
}

const AnyList* Any::GetList() const {
  auto p = std::get_if<std::shared_ptr<const AnyList>>(&v_);
  return p ? p->get() : nullptr;
}

// A non-null result can still be an empty std::function, since the constructor wraps whatever it
// is given; test it before calling.
const std::function<void()>* Any::GetFunc() const {
  auto p = std::get_if<AnyFunc>(&v_);
  return p ? p->get() : nullptr;
}

bool Any::IsSignedInteger() const {
  switch (GetKind()) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Int:
      return true;
    default:
      return false;
  }
}

bool Any::IsUnsignedInteger() const {
  switch (GetKind()) {
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uint:
      return true;
    default:
      return false;
  }
}

bool Any::IsFloat() const { return GetKind() == Kind::Float32 || GetKind() == Kind::Float64; }

// Goes through the unsigned form and back, so -1 survives while a Uint64 of 2^64 - 1 also comes
// out as -1. Floats and bool return false and leave out untouched.
bool Any::AsInt64(std::int64_t& out) const {
  std::uint64_t u = 0;
  if (!AsUint64(u)) return false;
  out = static_cast<std::int64_t>(u);
  return true;
}

bool Any::AsUint64(std::uint64_t& out) const {
  return std::visit(
      [&out](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PlatformInt> || std::is_same_v<T, PlatformUint>) {
          out = static_cast<std::uint64_t>(v.value);
          return true;
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
          // The standard traits count bool as an unsigned integer, so the conditions exclude it by
          // name and it falls to the last branch.
          out = v;
          return true;
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          // An Int8 of -1 widens to -1 and then becomes 2^64 - 1.
          out = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));  // two's complement
          return true;
        } else {
          return false;
        }
      },
      v_);
}

bool Any::AsDouble(double& out) const {
  if (auto f = std::get_if<float>(&v_)) {
    out = *f;
    return true;
  }
  if (auto d = std::get_if<double>(&v_)) {
    out = *d;
    return true;
  }
  // Unsigned values need their own path: through AsInt64 a Uint64 of 2^63 would turn negative.
  // Integers beyond 2^53 may be rounded.
  if (IsUnsignedInteger()) {
    std::uint64_t u = 0;
    AsUint64(u);
    out = static_cast<double>(u);
    return true;
  }
  std::int64_t i = 0;
  if (!AsInt64(i)) return false;
  out = static_cast<double>(i);
  return true;
}

namespace {

template <class T>
void AppendNumber(std::string& out, T v) {
  // Room enough for any 64-bit integer or shortest-form double, so the error code is not checked.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The object's own text function is used only with a non-null pointer; otherwise the address is
// written in hexadecimal, and a null reference gives 0x0.
std::string RefText(const Ref& r) {
  if (r.text != nullptr && r.ptr) return r.text(r.ptr.get());
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(r.ptr.get()), 16);
  return "0x" + std::string(buf, res.ptr);
}

}  // namespace

// Branch order matters: bool is an arithmetic type too, so it must be caught before the general
// number branch. Nested lists append to the same string, giving forms such as [1 [2 3]].
void Any::AppendDefaultText(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, PlatformInt> || std::is_same_v<T, PlatformUint>) {
          AppendNumber(out, v.value);
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
          AppendNumber(out, static_cast<int>(v));
        } else if constexpr (std::is_arithmetic_v<T>) {
          AppendNumber(out, v);  // floats: shortest form that reads back
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Bytes>>) {
          out += '[';
          for (std::size_t i = 0; i < v->size(); ++i) {
            if (i) out += ' ';
            AppendNumber(out, static_cast<int>((*v)[i]));
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, DateTime>) {
          out += v.Text();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const AnyList>>) {
          out += '[';
          for (std::size_t i = 0; i < v->size(); ++i) {
            if (i) out += ' ';
            (*v)[i].AppendDefaultText(out);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, toolkit::base::Error>) {
          // An Error that is not set means success and prints like an empty value.
          out += v ? v.Message() : "<nil>";
        } else if constexpr (std::is_same_v<T, AnyFunc>) {
          out += "func";
        } else if constexpr (std::is_same_v<T, Ref>) {
          out += RefText(v);
        }
      },
      v_);
}

std::string Any::DefaultText() const {
  // A text is returned directly, without going through the visitor.
  if (auto s = Text()) return *s;
  std::string out;
  AppendDefaultText(out);
  return out;
}

std::string Any::TypeName() const {
  static constexpr const char* kNames[] = {"nil",     "string",  "int8",   "int16",   "int32",     "int64",
                                           "int",     "uint8",   "uint16", "uint32",  "uint64",    "uint",
                                           "float32", "float64", "bool",   "[]uint8", "time.Time", "[]interface {}",
                                           "error",   "func()",  "ref"};
  // A reference that knows its type reports the name from typeid, whose spelling depends on the
  // compiler; one without a type falls through to "ref".
  if (auto r = std::get_if<Ref>(&v_); r && r->type) return r->type->name();
  return kNames[v_.index()];
}

bool operator==(const Any& a, const Any& b) {
  // Kinds must match first, so an Int32 of 1 differs from an Int64 of 1. This also guarantees that
  // std::get below finds the type it asks for.
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v_);
        if constexpr (std::is_same_v<T, std::shared_ptr<const Bytes>> ||
                      std::is_same_v<T, std::shared_ptr<const AnyList>>) {
          return *x == *y;  // by content; functions and references compare by identity below
        } else {
          // Date-times compare both instant and offset, and a floating-point NaN is unequal even
          // to itself.
          return x == y;
        }
      },
      a.v_);
}

// Equal values must give equal hashes, or lookups in a map keyed by Any would miss. The reverse is
// not required, so a date-time's offset and an error's code are left out and merely cause
// collisions.
std::size_t Any::Hash() const {
  // Starting from the kind makes the same number held under two kinds hash differently as a rule.
  std::size_t seed = v_.index() * 0x9E3779B97F4A7C15ull;
  std::size_t h = std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, PlatformInt> || std::is_same_v<T, PlatformUint>) {
          return std::hash<decltype(v.value)>{}(v.value);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Bytes>>) {
          return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return std::hash<long long>{}(v.time.time_since_epoch().count());
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const AnyList>>) {
          std::size_t acc = v->size();
          // Multiplying before each addition makes order count: two elements with hashes a and b
          // give (2 * 31 + a) * 31 + b.
          for (const Any& e : *v) acc = acc * 31 + e.Hash();
          return acc;
        } else if constexpr (std::is_same_v<T, toolkit::base::Error>) {
          return std::hash<std::string>{}(v.Message());
        } else if constexpr (std::is_same_v<T, AnyFunc>) {
          return std::hash<const void*>{}(v.get());
        } else if constexpr (std::is_same_v<T, Ref>) {
          // Only the address is hashed, because equality of references ignores the type and the
          // text function.
          return std::hash<const void*>{}(v.ptr.get());
        } else {
          // For floats, std::hash gives 0.0 and -0.0 the same result, as their equality demands.
          return std::hash<T>{}(v);
        }
      },
      v_);
  return seed ^ (h + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

}  // namespace toolkit::base
