/*
 * Turns a tree of nodes into JSON text appended to a caller's string. AppendJSON wraps the string
 * and the options in a short-lived Writer, whose Value switches on a node's kind: scalars are
 * written at once, while containers go to Object and Array, which call Value again one level
 * deeper. The depth passed down affects only the indentation of the pretty form. Text already in
 * the string stays in front, and the recursion goes as deep as the tree.
 */
#include "project/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

#include "toolkit/base/platform.h"
#include "toolkit/base/timetext.h"
#include "toolkit/base/utf8.h"

namespace project::json {
namespace {

// The letter after the backslash for each ASCII byte that is escaped, 0 for the others.
constexpr std::array<char, 128> kEscapeLetter = [] {
  // Value initialisation sets all entries to 0, which AppendQuoted takes as "copy unchanged", so
  // only the bytes assigned below are escaped.
  std::array<char, 128> t{};
  t[7] = 'a';
  t[8] = 'b';
  t[9] = 't';
  t[10] = 'n';
  t[11] = 'v';
  t[12] = 'f';
  t[13] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Emits four bits at a time from the top, keeping leading zeros: 0xE9 with 4 digits uses shifts
// 12, 8, 4 and 0 and gives 00E9. Higher bits are dropped, so the caller must ask for enough
// digits.
void AppendHex(std::string& out, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void AppendQuoted(std::string& out, std::string_view s, Escape mode) {
  out += '"';
  // Quotes and backslashes in s go out as they are in this mode, so the result is well-formed only
  // if the text needs no escaping.
  if (mode == Escape::None) {
    out.append(s);
    out += '"';
    return;
  }
  // Copy runs that need nothing in one append; stop only at a byte that must change.
  std::size_t run = 0;
  // Bytes from run up to i are accepted but not yet copied. Each change flushes them first and
  // then moves run past the input it used.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kEscapeLetter[c] == 0) {
        ++i;
        continue;
      }
      // For the text a"b the quote at i = 1 flushes a, adds the escaped quote and sets run to 2;
      // the append after the loop then copies b.
      out.append(s, run, i - run);
      out += '\\';
      out += kEscapeLetter[c];
      run = ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = toolkit::base::DecodeUtf8(s.substr(i), len);
    if (len != 0 && mode == Escape::Utf8) {
      i += len;
      continue;
    }
    out.append(s, run, i - run);
    // A length of 0 marks malformed input. Skipping exactly one byte keeps the loop advancing and
    // lets decoding resume at the next byte.
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    // Valid sequences were skipped above in this mode, so cp can only be the replacement character
    // here.
    if (mode == Escape::Utf8) {
      toolkit::base::AppendUtf8(out, cp);
    } else if (cp > 0xFFFF) {
      // Four digits cannot hold these code points, so one eight-digit form is written instead of a
      // surrogate pair: U+1F600 becomes \U0001F600.
      out += "\\U";
      AppendHex(out, cp, 8);
    } else {
      out += "\\u";
      AppendHex(out, cp, 4);
    }
    i += len;
    run = i;
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room and its error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendLineAndIndent(std::string& out, int depth) {
  out += "\r\n";
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Holds only references, so the string and the options must outlive it; AppendJSON uses it as a
// temporary.
class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options) : out_(out), opt_(options) {}

  void Value(const Node* node, int depth) {
    if (node == nullptr) {
      out_ += "null";
      return;
    }
    // The results of Get are dereferenced unchecked below, which relies on each kind matching the
    // type asked for.
    switch (node->GetKind()) {
      case Node::Kind::Null:
        out_ += "null";
        break;
      case Node::Kind::Bool:
        out_ += *node->Get<bool>() ? "true" : "false";
        break;
      case Node::Kind::Integer:
        AppendInt(out_, *node->Get<std::int64_t>());
        break;
      case Node::Kind::Double:
        AppendDouble(out_, *node->Get<double>());
        break;
      case Node::Kind::DateTime:
        DateTime(node->Get<DateTimeValue>()->unixSeconds);
        break;
      case Node::Kind::Text:
        AppendQuoted(out_, *node->Get<std::string>(), opt_.escape);
        break;
      case Node::Kind::Object:
        // The namespace is spelled out because plain Object names the method inside this class.
        Object(*node->Get<json::Object>(), depth);
        break;
      case Node::Kind::Array:
        Array(*node->Get<json::Array>(), depth);
        break;
    }
  }

 private:
  void DateTime(std::int64_t seconds) {
    if (opt_.dateAsText) {
      AppendQuoted(out_, LocalDateTimeText(seconds), Escape::None);
      return;
    }
    out_ += "\"/Date(";
    // Unsigned so that a hand-made out-of-range value wraps instead of overflowing.
    AppendInt(out_, static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) * 1000u));
    out_ += ")/\"";
  }

  // Runs before each entry, so a comma appears only between two entries and never after the last.
  void Separator(bool first, int depth) {
    if (!first) out_ += ',';
    if (opt_.pretty) AppendLineAndIndent(out_, depth);
  }

  void Object(const json::Object& members, int depth) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const Member& m : members) {
      Separator(first, depth + 1);
      first = false;
      AppendQuoted(out_, m.name, opt_.escape);
      out_ += ':';
      Value(m.value.get(), depth + 1);
    }
    // The closing brace lines up with the container's own depth, one level less than its members.
    if (opt_.pretty) AppendLineAndIndent(out_, depth);
    out_ += '}';
  }

  void Array(const json::Array& elements, int depth) {
    if (elements.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const NodePtr& e : elements) {
      Separator(first, depth + 1);
      first = false;
      Value(e.get(), depth + 1);
    }
    if (opt_.pretty) AppendLineAndIndent(out_, depth);
    out_ += ']';
  }

  std::string& out_;
  const WriteOptions& opt_;
};

}  // namespace

void AppendJSON(std::string& out, const Node* node, const WriteOptions& options) {
  Writer(out, options).Value(node, 0);
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Fixed notation of the largest double needs 309 digits, of the smallest about 330.
  char buf[400];
  // Fixed format rules out an exponent, so 1e-7 is written 0.0000001.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string LocalDateTimeText(std::int64_t unixSeconds) {
  return toolkit::base::FormatDateTime(toolkit::base::LocalCalendar(static_cast<std::time_t>(unixSeconds)));
}

}  // namespace project::json
