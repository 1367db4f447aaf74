/*
 * Turns JSON text into a tree of nodes by recursive descent, moving one cursor over the bytes.
 * Parse builds a one-use Parser, whose Run reads a single value and then insists on the end of the
 * input. The reading methods share the cursor p_, start at their token and on success leave it
 * just past that token. A fault is stored in fault_ and travels up as a null node or false, so
 * callers return at once without reporting it again.
 */
#include "project/json/parser.h"

#include <array>
#include <charconv>
#include <iterator>
#include <vector>

#include "toolkit/base/utf8.h"

namespace project::json {
namespace {

constexpr std::string_view kMissingObjectEnd = "缺少对象的结束返回符}";
constexpr std::string_view kMissingArrayEnd = "缺少数组结构的结束返回符]";
constexpr std::string_view kMissingNameStart = "缺少键值开始的\"";
constexpr std::string_view kMissingNameEnd = "缺少键值结束的\"";
constexpr std::string_view kMissingTextEnd = "缺少字符串结束\"";
constexpr std::string_view kMissingColon = "缺少键值分隔符：";
constexpr std::string_view kMissingComma = "缺少值分隔符,";
constexpr std::string_view kBadWord = "无效的Json";
constexpr std::string_view kBadValueStart = "无效的Json格式";
constexpr std::string_view kUnknown = "未知的错误";

constexpr std::size_t kQuotedBytes = 32;

// Bytes that end a run of plain text characters: quote, backslash, control characters.
constexpr std::array<bool, 256> kTextStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsNumberChar(char c) { return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to kQuotedBytes of text, shortened so that no UTF-8 sequence is cut in two.
std::string_view Excerpt(std::string_view rest) {
  if (rest.size() <= kQuotedBytes) return rest;
  std::size_t n = kQuotedBytes;
  // rest[n] is the first byte left out; while it is a continuation byte the cut moves back. A
  // three-byte character at offsets 31 to 33 gives n = 31, so the whole character is dropped.
  for (int back = 0; back < 3 && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80; ++back) --n;
  return rest.substr(0, n);
}

// "/Date(<digits>)/" or "Date(<digits>)" as seconds since the epoch.
bool ReadDateTime(std::string_view s, std::int64_t& seconds) {
  // The prefix and suffix lengths (6 + 2, or 5 + 1 below) are what substr removes. "/Date()/"
  // leaves an empty body, which is refused further down and so stays a text.
  if (s.starts_with("/Date(") && s.ends_with(")/")) {
    s = s.substr(6, s.size() - 8);
  } else if (s.starts_with("Date(") && s.ends_with(")")) {
    s = s.substr(5, s.size() - 6);
  } else {
    return false;
  }
  // from_chars would accept a minus sign, so signs are ruled out first: "/Date(-5)/" stays a text.
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  std::int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  // The digit count picks the unit: 1700000000123 has 13 digits and gives 1700000000, while
  // 170000000 has nine and is kept. Leading zeros count as digits too.
  seconds = s.size() > 9 ? n / 1000 : n;
  return true;
}

// The token must be consumed whole. "1.5e3" has a dot and reads 1500.0; "1e5" has none, so the
// integer read stops at the "e" and the result is 0.
NodePtr ReadNumber(std::string_view token) {
  const char* first = token.data();
  const char* last = first + token.size();
  if (token.find('.') != std::string_view::npos) {
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) d = 0;
    return Node::Make(d);
  }
  std::int64_t i = 0;
  auto r = std::from_chars(first, last, i);
  if (r.ec != std::errc() || r.ptr != last) i = 0;
  return Node::Make(i);
}

class Parser {
 public:
  explicit Parser(std::string_view input) : p_(input.data()), end_(input.data() + input.size()) {}

  ParseResult Run() {
    ParseResult result;
    NodePtr root = Value(kMissingObjectEnd, 0);
    if (root != nullptr) {
      SkipBlanks();
      // Tested before the bare-number case below, so "1 2" is a fault while "1" gives neither a
      // root nor an error.
      if (p_ != end_) root = Fail(p_, kUnknown);
    }
    if (root == nullptr) {
      result.error = std::move(fault_);
      return result;
    }
    const Node::Kind kind = root->GetKind();
    if (kind != Node::Kind::Integer && kind != Node::Kind::Double) result.root = std::move(root);
    return result;
  }

 private:
  // What a failed step returns: no node, or false.
  struct Failed {
    // The two conversions let the same "return Fail(...)" serve methods that yield a node and
    // methods that yield a bool.
    operator NodePtr() const { return nullptr; }
    operator bool() const { return false; }
  };

  // at must lie between the start of the input and end_; at end_ the excerpt is empty.
  Failed Fail(const char* at, std::string_view fault) {
    std::string_view rest(at, static_cast<std::size_t>(end_ - at));
    std::string text = "解析在数据";
    text += Excerpt(rest);
    text += "处发生错误：";
    text += fault;
    fault_ = toolkit::base::Error(std::move(text));
    return {};
  }

  void SkipBlanks() {
    while (p_ != end_ && IsBlank(*p_)) ++p_;
  }

  // A value starting at the next non-blank; atEnd is the fault when the input ends first.
  NodePtr Value(std::string_view atEnd, int depth) {
    SkipBlanks();
    if (p_ == end_) return Fail(p_, atEnd);
    const char c = *p_;
    if (c == '{') return ObjectValue(depth + 1);
    if (c == '[') return ArrayValue(depth + 1);
    if (c == '"') return TextValue();
    if (c == '-' || IsDigit(c)) return NumberValue();
    if (c == 't' || c == 'f' || c == 'n') return WordValue();
    return Fail(p_, kBadValueStart);
  }

  NodePtr NumberValue() {
    // Takes the full run of number-like characters, so "1-2" is one malformed token that reads 0
    // rather than a 1 followed by stray text.
    const char* start = p_;
    while (p_ != end_ && IsNumberChar(*p_)) ++p_;
    return ReadNumber(std::string_view(start, static_cast<std::size_t>(p_ - start)));
  }

  NodePtr WordValue() {
    // The full run of letters is compared, so "nullable" is refused as a word instead of matching
    // its first four letters.
    const char* start = p_;
    while (p_ != end_ && IsLetter(*p_)) ++p_;
    std::string_view word(start, static_cast<std::size_t>(p_ - start));
    if (word == "true") return Node::Make(true);
    if (word == "false") return Node::Make(false);
    // The literal null becomes a real node holding Null, because a null NodePtr from these methods
    // means a fault.
    if (word == "null") return Node::Make(Null{});
    return Fail(start, kBadWord);
  }

  NodePtr TextValue() {
    std::string text;
    if (!Text(text, kMissingTextEnd)) return nullptr;
    std::int64_t seconds = 0;
    if (ReadDateTime(text, seconds)) return Node::Make(DateTimeValue{seconds});
    return Node::Make(std::move(text));
  }

  // A quoted text at p_ (which is on the opening quote), escapes decoded into out.
  bool Text(std::string& out, std::string_view unterminated) {
    // out must come in empty: the quick path assigns to it, but the loop for texts with escapes
    // appends.
    const char* open = p_++;
    const char* run = p_;
    while (p_ != end_ && !kTextStop[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ != end_ && *p_ == '"') {
      out.assign(run, p_++);
      return true;
    }
    for (;;) {
      out.append(run, p_);
      // Reported at the opening quote, so the excerpt shows the text that was never closed.
      if (p_ == end_) return Fail(open, unterminated);
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return Fail(p_, kUnknown);  // a raw control character
      if (!DecodeEscape(out)) return false;
      // run restarts after the escape, so the next append copies just the plain bytes between this
      // escape and the next stop byte.
      run = p_;
      while (p_ != end_ && !kTextStop[static_cast<unsigned char>(*p_)]) ++p_;
    }
  }

  // The escape at p_ (on the backslash), appended to out.
  bool DecodeEscape(std::string& out) {
    const char* at = p_;
    if (end_ - p_ < 2) return Fail(at, kUnknown);
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return Fail(at, kUnknown);
    }
    char32_t cp = 0;
    if (!Hex4(cp)) return Fail(at, kUnknown);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Only a following low-surrogate escape completes the code point.
      const char* save = p_;
      char32_t low = 0;
      if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u' && (p_ += 2, Hex4(low)) && low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else {
        // Undoes that advance so whatever follows is read in its own right: D83D followed by an
        // escaped 0041 gives U+FFFD and then "A".
        p_ = save;
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    toolkit::base::AppendUtf8(out, cp);
    return true;
  }

  // Moves p_ only on success; on failure cp may hold a partial value that callers must ignore.
  bool Hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(p_[i]);
      if (d < 0) return false;
      cp = (cp << 4) | static_cast<char32_t>(d);
    }
    p_ += 4;
    return true;
  }

  // Containers call this before stepping over their bracket, so the excerpt starts at the bracket
  // that went too deep. The outermost container has depth 1.
  bool CheckDepth(int depth) {
    if (depth <= kMaxDepth) return true;
    return Fail(p_, kUnknown);
  }

  // After a member or element: true to go on (a comma was read), false at the end or on a fault.
  bool NextItem(char close, std::string_view atEnd, bool& closed) {
    SkipBlanks();
    if (p_ == end_) return Fail(p_, atEnd);
    if (*p_ == ',') {
      ++p_;
      return true;
    }
    if (*p_ == close) {
      ++p_;
      // Both a proper end and a fault return false; closed is what lets the caller tell them
      // apart.
      closed = true;
      return false;
    }
    return Fail(p_, kMissingComma);
  }

  // Members and elements gather on one stack shared by all levels and move into an
  // exactly sized vector when their container closes: one allocation per container.
  NodePtr ObjectValue(int depth) {
    if (!CheckDepth(depth)) return nullptr;
    ++p_;
    SkipBlanks();
    // An empty object is accepted only here. After a comma the loop demands a name, so {"a":1,}
    // fails with kMissingNameStart.
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return Node::Make(Object{});
    }
    // An index, not an iterator, because nested containers push onto the same stack and may
    // reallocate it.
    const std::size_t base = members_.size();
    bool closed = false;
    do {
      SkipBlanks();
      if (p_ == end_) return Fail(p_, kMissingObjectEnd);
      if (*p_ != '"') return Fail(p_, kMissingNameStart);
      std::string name;
      if (!Text(name, kMissingNameEnd)) return nullptr;
      SkipBlanks();
      if (p_ == end_ || *p_ != ':') return Fail(p_, kMissingColon);
      ++p_;
      NodePtr value = Value(kMissingObjectEnd, depth);
      if (value == nullptr) return nullptr;
      members_.push_back(Member{std::move(name), std::move(value)});
    } while (NextItem('}', kMissingObjectEnd, closed));
    if (!closed) return nullptr;
    return Node::Make(TakeFrom(members_, base));
  }

  NodePtr ArrayValue(int depth) {
    if (!CheckDepth(depth)) return nullptr;
    ++p_;
    SkipBlanks();
    // As with objects, "]" may come first but not after a comma: in [1,] it reaches Value and
    // fails with kBadValueStart.
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return Node::Make(Array{});
    }
    const std::size_t base = elements_.size();
    bool closed = false;
    do {
      NodePtr e = Value(kMissingArrayEnd, depth);
      if (e == nullptr) return nullptr;
      elements_.push_back(std::move(e));
    } while (NextItem(']', kMissingArrayEnd, closed));
    if (!closed) return nullptr;
    return Node::Make(TakeFrom(elements_, base));
  }

  template <class T>
  static std::vector<T> TakeFrom(std::vector<T>& stack, std::size_t base) {
    // Entries from base up belong to the container now closing. For [1,[2,3],4] the inner array
    // has base 1, takes 2 and 3, and leaves 1 on the stack; the outer one then adds the inner node
    // and 4 and takes all three.
    std::vector<T> items(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(base)),
                         std::make_move_iterator(stack.end()));
    // Must happen before the parent pushes this container, or the moved-from entries would end up
    // among the parent's items.
    stack.resize(base);
    return items;
  }

  const char* p_;
  const char* end_;
  Object members_;
  Array elements_;
  toolkit::base::Error fault_;
};

}  // namespace

// Names and texts are copied into the nodes, so the result does not need input to stay alive.
ParseResult Parse(std::string_view input) { return Parser(input).Run(); }

}  // namespace project::json
