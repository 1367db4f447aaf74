/*
 * Turns values into COPY text lines, appending straight to the caller's buffer. AppendCopyRows
 * walks the flat list of values, has AppendField write each one, and picks the separator from its
 * position in the row.
 */
#include "toolkit/db/drivers/copy_text.h"

#include "toolkit/db/drivers/bind_value.h"

namespace toolkit::db::drivers {

namespace {

using toolkit::base::Error;

void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

Error AppendField(std::string& out, const toolkit::base::Any& value, std::size_t position) {
  auto text = [&](std::string_view t) -> Error {
    if (t.find('\0') != std::string_view::npos) return TextWithNulError(position);
    AppendEscaped(out, t);
    return {};
  };
  // A text is escaped from where it lies, which spares the copy ToBindValue would make.
  if (const std::string* inPlace = value.Text()) return text(*inPlace);
  auto [bound, err] = ToBindValue(value, position);
  if (err) return err;
  if (std::holds_alternative<Null>(bound)) {
    // Written past AppendEscaped on purpose: a text holding a backslash and N gets its backslash
    // doubled, so it stays distinct from NULL.
    out += "\\N";
  } else if (auto* s = std::get_if<std::string>(&bound)) {
    return text(*s);
  } else if (auto* i = std::get_if<std::int64_t>(&bound)) {
    out += NumberText(*i);
  } else if (auto* d = std::get_if<double>(&bound)) {
    out += NumberText(*d);
  } else if (auto* b = std::get_if<bool>(&bound)) {
    out += *b ? '1' : '0';  // accepted by boolean and integer columns alike
  } else if (auto* dt = std::get_if<toolkit::base::DateTime>(&bound)) {
    return text(dt->Text());
  } else if (auto* bytes = std::get_if<ByteView>(&bound)) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\\\x";  // bytea's hex form, its backslash escaped for COPY
    for (const std::uint8_t byte : *bytes) {
      // High half first: byte 0x1f gives "1" and then "f".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return {};
}

}  // namespace

Error AppendCopyRows(std::string& out, std::span<const toolkit::base::Any> values, std::size_t columns) {
  // On an error the buffer is cut back to this length, which removes the rows of this call and
  // keeps what the caller had.
  const std::size_t kept = out.size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (Error err = AppendField(out, values[i], i + 1)) {
      out.resize(kept);
      return err;
    }
    // With three columns, values 0 and 1 are followed by a tab and value 2 by a line feed. columns
    // must not be zero.
    out += (i + 1) % columns == 0 ? '\n' : '\t';
  }
  return {};
}

}  // namespace toolkit::db::drivers
