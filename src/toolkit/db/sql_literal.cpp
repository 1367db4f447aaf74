/*
 * Renders a value as the text of an SQL literal, in a form chosen by its kind. ToSQLVal adds the
 * quotes or the 0x prefix itself; EscapeSQLStr and BufToHexStr return bare content for it to wrap.
 */
#include "toolkit/db/sql_literal.h"

#include "toolkit/base/format.h"
#include "toolkit/base/utf8.h"

namespace toolkit::db {

using toolkit::base::Any;
using toolkit::base::Sprintf;

std::string ToSQLVal(const Any& value) {
  switch (value.GetKind()) {
    case Any::Kind::Empty:
      return "NULL";
    case Any::Kind::Text:
      return "'" + EscapeSQLStr(*value.Text()) + "'";
    case Any::Kind::Int16:
    case Any::Kind::Int32:
      // These two widths are written in quotes, the other integer kinds without: an Int32 of 7
      // gives '7', an Int64 of 7 gives 7.
      return Sprintf("'%d'", value);
    case Any::Kind::Int8:
    case Any::Kind::Int64:
    case Any::Kind::Int:
      return Sprintf("%d", value);
    case Any::Kind::Bytes:
      return "0x" + BufToHexStr(*value.GetBytes(), 0, "");
    case Any::Kind::DateTime:
      return "'" + value.Get<toolkit::base::DateTime>()->Text() + "'";
    case Any::Kind::Float32:
    case Any::Kind::Float64:
      return Sprintf("%f", value);
    case Any::Kind::Bool:
      return *value.Get<bool>() ? "1" : "0";
    default:
      return "'" + value.DefaultText() + "'";
  }
}

// Doubles quotes and backslashes, so O'Neil becomes O''Neil. A byte that does not decode as UTF-8
// is replaced by U+FFFD and skipped alone, so decoding picks up again at the next byte.
std::string EscapeSQLStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    toolkit::base::DecodeUtf8(s.substr(i), len);
    if (len == 0) {
      toolkit::base::AppendUtf8(out, U'\uFFFD');
      ++i;
      continue;
    }
    const char c = s[i];
    if (c == '\'' || c == '\\') out += c;
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// A maxBytes of zero or less means no limit. The separator also follows the last byte: 0A FF with
// "-" gives "0A-FF-".
std::string BufToHexStr(const toolkit::base::Bytes& buf, int maxBytes, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::size_t count = buf.size();
  if (maxBytes > 0 && static_cast<std::size_t>(maxBytes) < count) count = static_cast<std::size_t>(maxBytes);
  std::string out;
  out.reserve(count * (2 + separator.size()));
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[buf[i] >> 4];
    out += kDigits[buf[i] & 0x0F];
    out.append(separator);
  }
  return out;
}

}  // namespace toolkit::db
