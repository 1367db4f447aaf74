/*
 * Reduces an argument of many possible kinds to the few that drivers bind, by switching on its
 * kind. A value that cannot be represented comes back as NULL together with an error, so callers
 * check the error first.
 */
#include "toolkit/db/drivers/bind_value.h"

#include <limits>

#include "toolkit/base/format.h"
#include "toolkit/db/sql.h"

namespace toolkit::db::drivers {

using toolkit::base::Any;

std::pair<BindValue, toolkit::base::Error> ToBindValue(const Any& arg, std::size_t position) {
  using Kind = Any::Kind;
  switch (arg.GetKind()) {
    case Kind::Empty:
      return {Null{}, Error()};
    case Kind::Text:
      return {*arg.Text(), Error()};
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Int: {
      std::int64_t v = 0;
      arg.AsInt64(v);
      return {v, Error()};
    }
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uint: {
      std::uint64_t v = 0;
      arg.AsUint64(v);
      // 9223372036854775807 still passes; one more is refused, because the cast below would turn
      // it into a negative number.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return {Null{}, DataError(toolkit::base::Sprintf(
                            "sql: argument %d: unsigned value %d does not fit a signed 64-bit integer", position, v))};
      }
      return {static_cast<std::int64_t>(v), Error()};
    }
    case Kind::Float32:
    case Kind::Float64: {
      double v = 0;
      arg.AsDouble(v);
      return {v, Error()};
    }
    case Kind::Bool:
      return {*arg.Get<bool>(), Error()};
    case Kind::Bytes: {
      const auto* bytes = arg.GetBytes();
      // Unlike a text, which is copied into the result, the bytes stay in the argument's own
      // buffer.
      return {ByteView(bytes->data(), bytes->size()), Error()};
    }
    case Kind::DateTime:
      return {*arg.Get<toolkit::base::DateTime>(), Error()};
    default:
      // Kinds without a case of their own go out as text, so a new kind needs a case only if its
      // text form does not suit.
      return {arg.DefaultText(), Error()};
  }
}

toolkit::base::Error TextWithNulError(std::size_t position) {
  return DataError(toolkit::base::Sprintf("sql: argument %d: text with a NUL byte", position));
}

}  // namespace toolkit::db::drivers
