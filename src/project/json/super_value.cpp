/*
 * Reads, changes and serialises shared JSON nodes through light handles. Named and dotted lookups
 * go through ValueByName, which gives a handle on the child or an empty one, and the text and
 * integer getters convert the node found with ValueText or IntOf. Writes go through SetKeyValue,
 * which makes a node from an Any and edits the container in place. The NewSV functions that read
 * input wrap the result of Parse, and ToAny and FromAny carry a handle through an Any.
 */
#include "project/json/super_value.h"

#include <charconv>
#include <chrono>
#include <stdexcept>

#include "project/json/parser.h"
#include "project/json/writer.h"
#include "toolkit/base/paths.h"

namespace project::json {
namespace {

using toolkit::base::Any;
using toolkit::base::Error;

constexpr WriteOptions kTextForm{.pretty = true, .escape = Escape::Utf8, .dateAsText = false};
constexpr WriteOptions kPathTextForm{.pretty = true, .escape = Escape::None, .dateAsText = true};

// A decimal index: digits only.
bool ReadIndex(std::string_view s, std::size_t& index) {
  // from_chars skips no blanks and takes no plus sign, and the end check refuses trailing
  // characters: "007" is index 7, "1x" is none.
  if (s.empty() || s.front() == '-') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), index);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// An optional "-" and decimal digits, nothing else.
bool ReadDecimalInt(std::string_view s, std::int64_t& value) {
  // value can be overwritten even when the result is false, as with "12a", so callers must test
  // the result before using it.
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Texts, date-times and doubles return before the writer is reached, so a text comes back without
// quotes or escapes. containerForm matters only for the kinds left to the default branch.
std::string ValueText(const Node& node, const WriteOptions& containerForm) {
  std::string out;
  switch (node.GetKind()) {
    case Node::Kind::Text:
      return *node.Get<std::string>();
    case Node::Kind::DateTime:
      return LocalDateTimeText(node.Get<DateTimeValue>()->unixSeconds);
    case Node::Kind::Double:
      AppendDouble(out, *node.Get<double>());
      return out;
    default:
      AppendJSON(out, &node, containerForm);
      return out;
  }
}

std::int64_t IntOf(const Node& node, std::int64_t def) {
  switch (node.GetKind()) {
    case Node::Kind::Integer:
      return *node.Get<std::int64_t>();
    case Node::Kind::Bool:
      return *node.Get<bool>() ? 1 : 0;
    case Node::Kind::DateTime: {
      // Nanoseconds leave the 64-bit range after 2262; wrap rather than overflow.
      const auto seconds = static_cast<std::uint64_t>(node.Get<DateTimeValue>()->unixSeconds);
      // Unsigned arithmetic also carries times before 1970: -1 second wraps round to -1000000000
      // after the cast back.
      return static_cast<std::int64_t>(seconds * 1000000000u);
    }
    case Node::Kind::Double: {
      const double d = *node.Get<double>();
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      // Written as a negated test so that NaN, which fails both comparisons, also gives def. The
      // upper bound is strict because 2^63 itself does not fit.
      if (!(d > -kLimit - 1024 && d < kLimit)) return def;
      return static_cast<std::int64_t>(d);
    }
    case Node::Kind::Text: {
      std::int64_t v = 0;
      return ReadDecimalInt(*node.Get<std::string>(), v) ? v : def;
    }
    default:
      return def;
  }
}

// The node a dynamically typed value becomes as a member; null when nothing is to change.
NodePtr NodeFromAny(const Any& value) {
  using Kind = Any::Kind;
  std::int64_t i = 0;
  double d = 0;
  if (value.AsInt64(i)) return Node::Make(i);
  if (value.IsFloat() && value.AsDouble(d)) return Node::Make(d);
  switch (value.GetKind()) {
    case Kind::Empty:
      return nullptr;
    case Kind::Text:
      return Node::Make(*value.Text());
    case Kind::Bool:
      return Node::Make(*value.Get<bool>());
    case Kind::DateTime: {
      const auto since = value.Get<toolkit::base::DateTime>()->time.time_since_epoch();
      // floor rather than a cast, which would round toward zero: half a second before the epoch
      // becomes -1, not 0.
      return Node::Make(std::int64_t{std::chrono::floor<std::chrono::seconds>(since).count()});
    }
    case Kind::Ref:
      // Returns the referenced handle's own node, so the new member shares it with that handle. A
      // handle on no node gives null, which SetKeyValue takes as no change.
      if (auto sv = value.GetRef<SuperValue>()) return sv->Val();
      break;
    default:
      break;
  }
  return Node::Make(value.DefaultText());
}

// v must point to a SuperValue; ToAny pairs this function with exactly that type.
std::string SuperValueText(const void* v) { return static_cast<const SuperValue*>(v)->String(); }

}  // namespace

SuperValue SuperValue::ValueByName(std::string_view name) const {
  if (!val_) return {};
  if (val_->IsArray()) {
    std::size_t index = 0;
    return ReadIndex(name, index) ? SuperValue(val_->At(index)) : SuperValue();
  }
  return SuperValue(val_->FindMember(name));
}

SuperValue SuperValue::ValueByIndex(std::size_t i) const { return val_ ? SuperValue(val_->At(i)) : SuperValue(); }

SuperValue SuperValue::ValueByPath(std::string_view path) const {
  SuperValue v = *this;
  for (;;) {
    // "http.addr" looks up "http", drops five characters and looks up "addr". Without a dot,
    // substr takes the whole rest. "a..b" looks up an empty name in between.
    const std::size_t dot = path.find('.');
    v = v.ValueByName(path.substr(0, dot));
    if (!v || dot == std::string_view::npos) return v;
    path.remove_prefix(dot + 1);
  }
}

std::string SuperValue::StringByName(std::string_view name, std::string_view def) const {
  SuperValue v = ValueByName(name);
  // def stands in only for a value that was not found; a member holding JSON null gives the text
  // "null".
  return v ? ValueText(*v.val_, kTextForm) : std::string(def);
}

std::string SuperValue::StringByPath(std::string_view path, std::string_view def) const {
  SuperValue v = ValueByPath(path);
  return v ? ValueText(*v.val_, kPathTextForm) : std::string(def);
}

std::int64_t SuperValue::IntByPath(std::string_view path, std::int64_t def) const {
  SuperValue v = ValueByPath(path);
  // def serves twice: for a path that finds nothing and, inside IntOf, for a value with no integer
  // reading.
  return v ? IntOf(*v.val_, def) : def;
}

std::string SuperValue::String() const { return val_ ? ValueText(*val_, kTextForm) : std::string(); }

std::string SuperValue::AsJSONBytes(bool escape) const { return AsJSONBytesEx(escape, !escape); }

std::string SuperValue::AsJSONBytesEx(bool escape, bool format) const {
  std::string out;
  AppendJSON(out, escape, format);
  return out;
}

void SuperValue::AppendJSON(std::string& out, bool escape, bool format) const {
  if (!val_) return;
  // The json:: prefix is needed because the member function of the same name hides the writer's
  // function here.
  json::AppendJSON(out, val_.get(), {.pretty = format, .escape = escape ? Escape::Ascii : Escape::Utf8});
}

SuperValue& SuperValue::SetKeyValue(std::string_view key, const Any& value) {
  NodePtr node = NodeFromAny(value);
  // Checked before any object is created, so setting an empty value leaves a handle on no node as
  // it was.
  if (!node) return *this;
  // Copies taken while this handle had no node do not see the new object; they stay empty.
  if (!val_) val_ = Node::Make(Object{});
  if (Array* elements = val_->Get<Array>()) {
    std::size_t index = 0;
    if (!ReadIndex(key, index) || index >= elements->max_size()) return *this;
    // Key "4" on an array of two elements grows it to five, with null pointers at 2 and 3.
    if (index >= elements->size()) elements->resize(index + 1);
    (*elements)[index] = std::move(node);
    return *this;
  }
  // Set changes the shared node itself, so other handles on it also see their old scalar replaced
  // by an object.
  if (!val_->IsObject()) val_->Set(Object{});
  Object& members = *val_->Get<Object>();
  for (Member& m : members) {
    // Among duplicate names the first is replaced, the same one FindMember returns; later ones
    // stay and are still serialised.
    if (m.name == key) {
      m.value = std::move(node);
      return *this;
    }
  }
  members.push_back(Member{std::string(key), std::move(node)});
  return *this;
}

void SuperValue::SetKeyValues(std::span<const Any> pairs) {
  if (pairs.size() % 2 != 0) throw std::invalid_argument("kv Pairs 长度必须是双数");
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    // Pairs are applied in order, so when a key is repeated the later value wins.
    if (const std::string* key = pairs[i].Text()) SetKeyValue(*key, pairs[i + 1]);
  }
}

std::pair<SuperValue, Error> NewSVFromFile(const std::string& path) {
  auto [data, err] = toolkit::base::ReadFile(path);
  if (err) return {SuperValue(), err};
  // data may go away on return, since the parsed nodes own their texts.
  return NewSVFromBufCache(data, false);
}

std::pair<SuperValue, Error> NewSVFromBufCache(std::string_view bytes, bool useCache) {
  ParseResult r = Parse(bytes);
  if (r.error) return {SuperValue(), std::move(r.error)};
  // A null root without an error is a bare number such as "42"; the fault check above has to come
  // first to keep the two messages apart.
  if (!r.root) return {SuperValue(), Error("JSON解析异常, 数据:" + std::string(bytes))};
  return {SuperValue(std::move(r.root), useCache), Error()};
}

SuperValue NewSVObjectFromBufIfErrThenNewCache(std::string_view bytes, bool useCache) {
  ParseResult r = Parse(bytes);
  // Looks at root alone, which is null for faults and bare numbers alike; the error is dropped.
  return r.root ? SuperValue(std::move(r.root), useCache) : NewSVObjectCache(useCache);
}

SuperValue NewSVObjectCache(bool useCache) { return SuperValue(Node::Make(Object{}), useCache); }

Any ToAny(const SuperValue& v) { return Any::Of(std::make_shared<SuperValue>(v), &SuperValueText); }

SuperValue FromAny(const Any& a) {
  auto v = a.GetRef<SuperValue>();
  return v ? *v : SuperValue();
}

}  // namespace project::json
