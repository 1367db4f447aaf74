// SuperValue: the system's JSON value (configuration, request bodies, replies).
//
// A SuperValue is a cheap handle on a shared node of the document model (node.h): copies,
// and values obtained from members, refer to the same node, so a change through one is seen
// by all. A handle on no node is "none": explicit operator bool is false, reads give their
// default, serialisations give the empty text, ValueBy* give none.
//
// Parsing (parser.h has the accepted forms and the fault texts):
// - NewSVFromBuf / NewSVFromBufCache: (value, error). A document that is a bare number yields
//   no value: the error "JSON解析异常, 数据:<input>".
// - NewSVFromFile: the file's read error unchanged, else as NewSVFromBuf.
// - NewSVObjectFromBufIfErrThenNewCache: the parsed value, or a new empty object on any
//   failure or when nothing is yielded. Never fails.
// Text of a value (StringByName, StringByPath, String): a text as stored, an integer in
// decimal, a double shortest and never in exponent form, a date-time as local
// "YYYY-MM-DD hh:mm:ss", "null" / "true" / "false"; an object or array in the pretty form
// (escaping off; through StringByPath with nothing escaped and date-times as local text).
// Integer of a value (IntByPath): an integer as is; a date-time in nanoseconds since the
// epoch (wrapping); a double cut toward zero (the default when outside the 64-bit range);
// a text of an optional "-" and decimal digits only (else the default); true 1, false 0;
// the default for null, objects and arrays.
// Dotted paths split at every "." with no escaping: "http.addr" is member "addr" of "http".
//
// Changing: SetKeyValue(key, value) by kind of value: empty changes nothing; text; every
// integer width (unsigned above the signed range wraps) as integer; floats as double; bool;
// DateTime as integer seconds since the epoch; a SuperValue (ToAny) as that very node
// (none changes nothing); anything else as its %v text. An existing member is replaced in
// place, else appended; on an array a decimal key sets that element (the array grows with
// absent elements to reach it; a non-decimal key changes nothing); any other node is first
// turned into an empty object, and a none handle gets a new object of its own.
// SetKeyValues with an odd count throws std::invalid_argument("kv Pairs 长度必须是双数")
// before setting anything: a fault in the calling code. Pairs whose key is not a text are
// skipped.
//
// Travelling inside an Any: ToAny(v) wraps a copy of the handle as a shared reference
// (Any::Of); FromAny(a) or a.GetRef<SuperValue>() gives it back.
//
// useCache is carried for callers that pass it; the model has no value cache.
// Thread safety: no lock. Concurrent reads of one tree are safe; a change needs the only user.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "project/json/node.h"
#include "toolkit/base/any.h"
#include "toolkit/base/error.h"

namespace project::json {

class SuperValue {
 public:
  SuperValue() = default;
  explicit SuperValue(NodePtr node, bool useCache = false) : val_(std::move(node)), useCache_(useCache) {}

  explicit operator bool() const { return val_ != nullptr; }
  const NodePtr& Val() const { return val_; }
  bool UseCache() const { return useCache_; }

  bool IsObject() const { return val_ && val_->IsObject(); }
  bool IsArray() const { return val_ && val_->IsArray(); }
  // Members of an object or elements of an array; 0 otherwise.
  std::size_t Count() const { return val_ ? val_->Count() : 0; }

  // Object: the first member named name (case matters). Array: the element at the decimal
  // index name. Otherwise none.
  SuperValue ValueByName(std::string_view name) const;
  // The i-th member's value or element; none when i is out of range.
  SuperValue ValueByIndex(std::size_t i) const;
  // ValueByName step by step along a dotted path; none as soon as a step finds nothing.
  SuperValue ValueByPath(std::string_view path) const;

  std::string StringByName(std::string_view name, std::string_view def) const;
  std::string StringByPath(std::string_view path, std::string_view def) const;
  std::int64_t IntByPath(std::string_view path, std::int64_t def) const;
  std::string String() const;

  // escape true: the compact form with every code point above 127 escaped; false: the
  // pretty form with UTF-8 kept.
  std::string AsJSONBytes(bool escape) const;
  // format true: pretty form, false: compact; escape as above.
  std::string AsJSONBytesEx(bool escape, bool format) const;
  std::string AsJSONStringEx(bool escape, bool format) const { return AsJSONBytesEx(escape, format); }
  // AsJSONBytesEx appended to out.
  void AppendJSON(std::string& out, bool escape, bool format) const;

  SuperValue& SetKeyValue(std::string_view key, const toolkit::base::Any& value);
  void SetKeyValues(std::span<const toolkit::base::Any> pairs);

 private:
  NodePtr val_;
  bool useCache_ = false;
};

std::pair<SuperValue, toolkit::base::Error> NewSVFromFile(const std::string& path);
std::pair<SuperValue, toolkit::base::Error> NewSVFromBufCache(std::string_view bytes, bool useCache);
inline std::pair<SuperValue, toolkit::base::Error> NewSVFromBuf(std::string_view bytes) {
  return NewSVFromBufCache(bytes, false);
}
SuperValue NewSVObjectFromBufIfErrThenNewCache(std::string_view bytes, bool useCache);
SuperValue NewSVObjectCache(bool useCache);
inline SuperValue NewSVObject() { return NewSVObjectCache(false); }
inline SuperValue NewSVFromVal(NodePtr node) { return SuperValue(std::move(node), false); }

// A SuperValue as a dynamically typed value, and back (none when a holds no SuperValue).
toolkit::base::Any ToAny(const SuperValue& v);
SuperValue FromAny(const toolkit::base::Any& a);

}  // namespace project::json
