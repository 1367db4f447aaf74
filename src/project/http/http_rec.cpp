/*
 * Takes one request from its body to its JSON reply. Construction parses the query and prepares
 * Resp and the listener list, and decoding fills Req. ResponseJSONValues claims the reply, then
 * either writes a single value directly or stores pairs in Resp and goes on to
 * innerResponseAsJSON, which runs the hooks around the write. Calling innerResponseAsJSON directly
 * neither checks nor sets the claim.
 */
#include "project/http/http_rec.h"

#include "project/json/parser.h"
#include "toolkit/base/format.h"
#include "toolkit/base/utf8.h"

namespace project::http {

using project::json::SuperValue;
using toolkit::base::Any;
using toolkit::base::Error;

HttpRec::HttpRec(ResponseWriter* w, const Request* r) : RespW(w), ReqR(r) {
  if (r != nullptr) urlQuery = ParseQuery(r->RawQuery);
  Initial();
}

// Returned as a temporary built in place, which the deleted copy constructor requires; a named
// local would not compile.
HttpRec NewHttpRec(ResponseWriter& w, const Request& r) { return HttpRec(&w, &r); }

// Calling this again keeps an existing listener list and Resp, but resets EncodeJSONEscape to the
// current default.
void HttpRec::Initial() {
  if (!BeforeRespLs) BeforeRespLs = NewDispatch(Any(""));
  if (!Resp) Resp = project::json::NewSVObjectCache(false);
  EncodeJSONEscape = DefaultEncodeJSONEscape.load();
}

Error HttpRec::DecodeRequestBodyAsJSONCache(bool useCache) {
  const std::string_view body = ReqR != nullptr ? std::string_view(ReqR->Body) : std::string_view();
  if (!body.empty()) BodyBuf = body;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    if (!Req) Req = project::json::NewSVObjectCache(useCache);
    return Error();
  }
  // The reader keeps bytes it does not know as they are, so the encoding is checked here.
  if (const std::size_t bad = toolkit::base::FirstInvalidUtf8(body); bad != std::string_view::npos) {
    // Req is replaced on failure too, so a handler that ignores the error reads an empty object,
    // not the result of an earlier decode.
    Req = project::json::NewSVObjectCache(useCache);
    return Error(toolkit::base::Sprintf("请求体第%d字节处不是有效的UTF-8", bad));
  }
  project::json::ParseResult parsed = project::json::Parse(body);
  Req = parsed.root ? SuperValue(std::move(parsed.root), useCache) : project::json::NewSVObjectCache(useCache);
  return std::move(parsed.error);
}

void HttpRec::SetValues(std::span<const Any> pairs) { Resp.SetKeyValues(pairs); }

// Needs a non-null RespW; both callers check it first.
void HttpRec::SetJSONHeader() { RespW->Header().Set("Content-Type", "application/json"); }

void HttpRec::ResponseJSONValues(std::span<const Any> values) {
  std::int32_t unclaimed = 0;
  // The strong form matters: the weak one may fail spuriously, and the reply would then be
  // dropped.
  if (!RespFlag.compare_exchange_strong(unclaimed, 1)) return;
  if (RespW == nullptr) return;
  if (values.size() != 1) {
    SetValues(values);
    innerResponseAsJSON();
    return;
  }
  const Any& value = values.front();
  if (auto sv = value.GetRef<SuperValue>()) {
    SetJSONHeader();
    RespW->Write(sv->AsJSONBytes(EncodeJSONEscape));
  } else if (const std::string* text = value.Text()) {
    SetJSONHeader();
    RespW->Write(*text);
  } else if (const toolkit::base::Bytes* bytes = value.GetBytes()) {
    SetJSONHeader();
    RespW->Write(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
}

void HttpRec::innerResponseAsJSON() {
  if (RespW == nullptr) return;
  // Set ahead of the hooks, so they can still override it; a cancelled write leaves it set.
  SetJSONHeader();
  if (OnBeforeResponseFunc && !OnBeforeResponseFunc(*this)) return;
  if (BeforeRespLs) {
    // The sender is this record, referenced without ownership: listeners run during the call.
    const Any sender = Any::Of(std::shared_ptr<const HttpRec>(std::shared_ptr<const HttpRec>(), this));
    const Any values[] = {project::json::ToAny(Resp)};
    BeforeRespLs->DoDispatch(sender, values);
  }
  // Serialised only after the hooks, so what OnBeforeResponseFunc changed in Resp is part of the
  // body.
  const std::string body = Resp.AsJSONBytes(EncodeJSONEscape);
  RespW->Write(body);
  innerDoAfterResponseFunc(RespW->Header(), body);
}

// Runs after the write, in a fixed order, with afterResponseFunc last and in the order of its
// elements. From innerResponseAsJSON, body views a local string, so a callback that keeps it must
// copy it.
void HttpRec::innerDoAfterResponseFunc(const Header& header, std::string_view body) {
  if (AfterResponse) AfterResponse();
  if (OnResponseFunc) OnResponseFunc(header, body);
  for (const func_after_response& f : afterResponseFunc) f(header, body);
}

}  // namespace project::http
