// HttpRec: the per-request record handlers work with: it decodes the JSON request body and
// writes one JSON reply, with extension points before and after the write.
//
// A JSON reply carries "Content-Type: application/json" and the status the writer defaults
// to (200). The reply is claimed once, by a compare-and-swap of RespFlag from 0 to 1 at the
// first ResponseJSONValues call, even when that call then writes nothing; later calls do
// nothing. ResponseJSONValues with one value writes it by kind (a SuperValue serialised, a
// text or bytes unchanged, anything else nothing and no header) and runs no extension point;
// with none or with key/value pairs it sets the pairs into Resp and writes Resp
// (innerResponseAsJSON). AfterResponse runs once per written reply, from
// innerDoAfterResponseFunc; when OnBeforeResponseFunc cancels the write it does not run.
// Decoding: BodyBuf views the request's body, which outlives the record. A missing body, or
// one of blanks only (space, tab, CR, LF), is nothing to decode: Req stays as it was, or an
// empty object when it was none. A body that is not JSON decodes to an empty object, and so
// does a JSON document that yields no value (a bare number: no fault).
// Errors: DecodeRequestBodyAsJSON* return why a body that is present could not be decoded:
// "请求体第<N>字节处不是有效的UTF-8" (N counted from 0) when it is not UTF-8, checked first,
// else the parser's fault (parser.h). ResponseJSONValues with an odd number of values throws
// std::invalid_argument ("kv Pairs 长度必须是双数") after claiming the reply: a fault in the
// calling code.
// Thread safety: a record belongs to its handler; only the reply claim is atomic, so that
// of two threads replying at once exactly one writes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/http/dispatch.h"
#include "project/http/request.h"
#include "project/http/response_writer.h"
#include "project/json/super_value.h"
#include "toolkit/base/any.h"
#include "toolkit/base/error.h"

namespace project::http {

// Whether new records reply in the compact escaped form (true) or the pretty one.
inline std::atomic<bool> DefaultEncodeJSONEscape{true};

// Told about a written reply: its header map and the body bytes written.
using func_after_response = std::function<void(const Header& header, std::string_view body)>;

class HttpRec {
 public:
  using Any = toolkit::base::Any;

  HttpRec(ResponseWriter* w, const Request* r);
  HttpRec(const HttpRec&) = delete;
  HttpRec& operator=(const HttpRec&) = delete;

  std::atomic<std::int32_t> RespFlag{0};
  ResponseWriter* RespW = nullptr;  // may be null: nothing is written
  const Request* ReqR = nullptr;
  QueryValues urlQuery;
  project::json::SuperValue Req;   // none until decoded
  project::json::SuperValue Resp;  // an empty object after Initial
  std::string_view BodyBuf;        // the request's body once decoded
  bool EncodeJSONEscape = true;
  Any TagData;
  std::function<bool(int)> OnAction;
  std::function<bool()> BeforeResponse;
  std::function<void()> AfterResponse;
  std::vector<func_after_response> afterResponseFunc;
  func_after_response OnResponseFunc;
  std::function<bool(HttpRec&)> OnBeforeResponseFunc;  // false cancels the write
  std::shared_ptr<Dispatch> BeforeRespLs;
  std::function<std::pair<bool, Any>(int, std::span<const Any>)> OnActionEx;
  std::function<std::pair<bool, Any>(int, std::span<const Any>)> OnFindEx;

  void Initial();
  toolkit::base::Error DecodeRequestBodyAsJSON() { return DecodeRequestBodyAsJSONCache(false); }
  toolkit::base::Error DecodeRequestBodyAsJSONCache(bool useCache);

  void SetValues(std::span<const Any> pairs);
  void ResponseJSONValues(std::span<const Any> values);
  // The same with the values given one by one: rec.ResponseJSONValues("code", 0).
  template <class... V>
  void ResponseJSONValues(const V&... values) {
    const std::array<Any, sizeof...(V)> list{AsAny(values)...};
    ResponseJSONValues(std::span<const Any>(list));
  }

  void innerResponseAsJSON();
  void innerDoAfterResponseFunc(const Header& header, std::string_view body);

 private:
  static Any AsAny(const project::json::SuperValue& v) { return project::json::ToAny(v); }
  template <class T>
  static Any AsAny(const T& v) {
    return Any(v);
  }

  void SetJSONHeader();
};

// A record for the request r answered through w, after Initial.
HttpRec NewHttpRec(ResponseWriter& w, const Request& r);

}  // namespace project::http
