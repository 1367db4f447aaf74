/*
 * Turns a format text and dynamically typed arguments into text appended to the caller's string,
 * which is not cleared first. AppendSprintf parses one directive at a time into a Spec and passes
 * it with the next argument to FormatOne, which picks a formatter by verb and by the argument's
 * kind. The formatters build an unpadded body and let Pad apply the width. A verb that does not
 * suit its argument ends in BadVerb, so mistakes show up in the output instead of stopping it.
 * Quote also serves %q.
 */
#include "toolkit/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "toolkit/base/utf8.h"

namespace toolkit::base {
namespace {

// One parsed directive. -1 in width or precision means not given, which differs from 0: %.0d of 0
// prints no digits, while %d prints 0.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes of "é" count
// as one.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Pads body to the width; zeroPad puts zeros after a leading sign.
void Pad(std::string& out, std::string_view body, const Spec& spec, bool zeroPad = false) {
  // The width counts code points, not bytes; otherwise non-ASCII text would get too little
  // padding.
  std::size_t len = RuneCount(body);
  std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  if (len >= width) {
    out += body;
  } else if (spec.minus) {
    out += body;
    out.append(width - len, ' ');
  } else if (zeroPad) {
    // "-42" at width 6 gives "-", three zeros, then "42": "-00042". Zeros before the sign would
    // break the number.
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(width - len, '0');
    out += body.substr(sign);
  } else {
    out.append(width - len, ' ');
    out += body;
  }
}

void BadVerb(std::string& out, char verb, const Any& arg) {
  out += "%!";
  out += verb;
  out += '(';
  if (arg.IsEmpty()) {
    out += "<nil>";
  } else {
    out += arg.TypeName();
    out += '=';
    arg.AppendDefaultText(out);
  }
  out += ')';
}

void FormatInteger(std::string& out, const Any& arg, const Spec& spec) {
  int base = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (arg.IsUnsignedInteger()) {
    arg.AsUint64(magnitude);
  } else {
    std::int64_t v = 0;
    arg.AsInt64(v);
    negative = v < 0;
    // Negating in unsigned arithmetic also covers the smallest int64: its magnitude 2^63 does not
    // fit a signed value, and -v would overflow.
    magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  }
  char digits[72];
  auto res = std::to_chars(digits, digits + sizeof digits, magnitude, base);
  std::string body;
  if (negative)
    body += '-';
  else if (spec.plus)
    body += '+';
  else if (spec.space)
    body += ' ';
  if (spec.sharp) {
    if (base == 16) body += upper ? "0X" : "0x";
    if (base == 8) body += '0';
  }
  std::size_t ndigits = static_cast<std::size_t>(res.ptr - digits);
  if (spec.precision == 0 && magnitude == 0) ndigits = 0;  // Go: "%.0d" of 0 prints nothing
  // Precision is a minimum digit count without the sign: %.4d of -42 adds two zeros and gives
  // -0042.
  if (spec.precision > 0 && static_cast<std::size_t>(spec.precision) > ndigits)
    body.append(static_cast<std::size_t>(spec.precision) - ndigits, '0');
  for (std::size_t i = 0; i < ndigits; ++i) body += upper ? static_cast<char>(std::toupper(digits[i])) : digits[i];
  // A precision switches zero padding off: %08.4d of 42 is four blanks and 0042.
  Pad(out, body, spec, spec.zero && spec.precision < 0 && !spec.minus);
}

// %v, and %g without a precision, use to_chars for the shortest text that reads back as the same
// double; the other cases go through snprintf, with precision 6 when none is given.
void FormatFloat(std::string& out, double v, const Spec& spec) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v < 0 ? "-Inf" : "+Inf";
  } else if (spec.verb == 'v' || (spec.verb == 'g' && spec.precision < 0)) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    body.assign(buf, res.ptr);
    if (spec.plus && v >= 0) body.insert(0, "+");
  } else {
    char fmt[16];
    char conv = spec.verb == 'F' ? 'f' : spec.verb;
    // Builds a second format such as "%+.2f". It carries no width because Pad applies that
    // afterwards.
    std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", spec.plus ? "+" : (spec.space ? " " : ""),
                  spec.precision < 0 ? 6 : spec.precision, conv);
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, fmt, v);
    // snprintf returns the length the whole text would need, which a large precision can push past
    // the buffer; the clamp to 399 keeps assign inside it.
    body.assign(buf, static_cast<std::size_t>(n < 0 ? 0 : std::min<int>(n, sizeof buf - 1)));
  }
  // Infinity and NaN are padded with blanks even under the 0 flag.
  Pad(out, body, spec, spec.zero && !spec.minus && std::isfinite(v));
}

// Precision counts input bytes, not hex digits: %.2x of "abc" prints 6162.
void FormatHexText(std::string& out, std::string_view bytes, const Spec& spec) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = spec.verb == 'X' ? kUpper : kLower;
  if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < bytes.size())
    bytes = bytes.substr(0, static_cast<std::size_t>(spec.precision));
  std::string body;
  body.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    body += digits[c >> 4];
    body += digits[c & 15];
  }
  Pad(out, body, spec);
}

// Cuts where the code point after the last wanted one starts, so no sequence is split: two of
// "héllo" is the first three bytes, "hé".
std::string_view TruncateRunes(std::string_view s, int precision) {
  if (precision < 0) return s;
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (runes == static_cast<std::size_t>(precision)) return s.substr(0, i);
      ++runes;
    }
  }
  return s;
}

void FormatOne(std::string& out, const Spec& spec, const Any& arg) {
  switch (spec.verb) {
    case 'v':
    case 's': {
      if (spec.verb == 'v' && arg.IsFloat()) {
        double d = 0;
        arg.AsDouble(d);
        if (arg.GetKind() == Any::Kind::Float32) {
          // shortest form of the float itself, not of its widened double
          char buf[64];
          // The float 0.1f prints as 0.1 here; widened to double it would print as
          // 0.10000000149011612.
          auto res = std::to_chars(buf, buf + sizeof buf, *arg.Get<float>());
          Pad(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), spec);
          return;
        }
        FormatFloat(out, d, spec);
        return;
      }
      if (spec.width < 0 && spec.precision < 0) {
        arg.AppendDefaultText(out);
        return;
      }
      std::string text = arg.DefaultText();
      // Cutting comes before padding: %5.2s of "abc" is three blanks and "ab".
      Pad(out, TruncateRunes(text, spec.precision), spec);
      return;
    }
    case 'q':
      // The width includes the quotes and escapes; a precision is ignored.
      Pad(out, Quote(arg.DefaultText()), spec);
      return;
    case 'd':
    case 'o':
    case 'b':
      if (arg.IsSignedInteger() || arg.IsUnsignedInteger()) return FormatInteger(out, arg, spec);
      return BadVerb(out, spec.verb, arg);
    case 'x':
    case 'X':
      if (arg.IsSignedInteger() || arg.IsUnsignedInteger()) return FormatInteger(out, arg, spec);
      if (const std::string* s = arg.Text()) return FormatHexText(out, *s, spec);
      if (const Bytes* b = arg.GetBytes())
        return FormatHexText(out, std::string_view(reinterpret_cast<const char*>(b->data()), b->size()), spec);
      return BadVerb(out, spec.verb, arg);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (arg.IsFloat()) {
        double d = 0;
        arg.AsDouble(d);
        return FormatFloat(out, d, spec);
      }
      return BadVerb(out, spec.verb, arg);
    case 't':
      if (const bool* b = arg.Get<bool>()) return Pad(out, *b ? "true" : "false", spec);
      return BadVerb(out, spec.verb, arg);
    case 'c':
      if (arg.IsSignedInteger() || arg.IsUnsignedInteger()) {
        std::int64_t cp = 0;
        arg.AsInt64(cp);
        std::string body;
        AppendUtf8(body, cp < 0 || cp > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(cp));
        return Pad(out, body, spec);
      }
      return BadVerb(out, spec.verb, arg);
    case 'p':
      if (arg.GetKind() == Any::Kind::Ref) return Pad(out, arg.DefaultText(), spec);
      return BadVerb(out, spec.verb, arg);
    default:
      return BadVerb(out, spec.verb, arg);
  }
}

}  // namespace

void AppendSprintf(std::string& out, std::string_view format, std::span<const Any> args) {
  std::size_t argi = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    // Flags may come in any order and repeat. A 0 counts as a flag only before the width starts:
    // %05d is zero with width 5, %50d is width 50.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-')
        spec.minus = true;
      else if (c == '+')
        spec.plus = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '#')
        spec.sharp = true;
      else
        break;
    }
    for (; i < n && format[i] >= '0' && format[i] <= '9'; ++i)
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i] - '0');
    if (i < n && format[i] == '.') {
      // A bare dot means precision 0, so %.f prints no decimals.
      spec.precision = 0;
      for (++i; i < n && format[i] >= '0' && format[i] <= '9'; ++i)
        spec.precision = spec.precision * 10 + (format[i] - '0');
    }
    // Breaking out still reaches the check below the loop, so unused arguments are reported too.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // %% takes no argument, so it is handled before the check for missing ones.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    // argi moves on even when the verb does not suit, so later directives keep their own
    // arguments.
    FormatOne(out, spec, args[argi++]);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].TypeName();
      out += '=';
      args[k].AppendDefaultText(out);
    }
    out += ')';
  }
}

void AppendSprint(std::string& out, std::span<const Any> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // 1, 2, "a", 3 gives "1 2a3".
    if (i > 0 && !args[i].IsText() && !args[i - 1].IsText()) out += ' ';
    args[i].AppendDefaultText(out);
  }
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Stepping on must come before the switch: its cases leave by continue, which goes back to
      // the while loop.
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    std::size_t len = 0;
    char32_t cp = DecodeUtf8(text.substr(i), len);
    if (len == 0) {  // invalid byte
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      // Only this one byte is skipped, so decoding resumes at the very next one.
      ++i;
      continue;
    }
    if (cp < 0xA0) {  // C1 controls are not printable
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace toolkit::base
