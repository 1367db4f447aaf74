// Request: one HTTP request as the server hands it to a handler, with its whole body read.
//
// Also the helpers that take a request-target apart: ParseRequestTarget splits it into the
// decoded path and the raw query, ParseQuery decodes a query into its values.
// Failures: ParseRequestTarget returns false for a target that is not a valid origin-form,
// absolute-form or "*" target; ParseQuery skips pairs it cannot decode.
// Thread safety: plain values; the server fills a request before the handler sees it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "project/http/header.h"

namespace project::http {

struct Request {
  std::string Method;    // as sent, e.g. "POST"
  std::string Target;    // the request-target as sent, e.g. "/modbus/data/post?x=1"
  std::string Path;      // the target's path, percent-decoded, e.g. "/modbus/data/post"
  std::string RawQuery;  // the text after "?", not decoded
  int Version = 11;      // 10 for HTTP/1.0, 11 for HTTP/1.1
  Header Headers;
  std::string Body;        // the whole body, already read (empty when none)
  std::string RemoteAddr;  // "ip:port" of the peer; the client's "ip" behind a trusted proxy
  bool TLS = false;        // arrived over HTTPS
  // The subject of the certificate the client was verified by (mutual TLS), in RFC 2253's
  // one-line form ("CN=gateway-7,O=Plant 2"); empty otherwise.
  std::string ClientSubject;
};

// name -> values in the order they appear.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// "a=1&b=x+y&a=2" -> {a: [1, 2], b: ["x y"]}; a pair with a bad escape is skipped.
QueryValues ParseQuery(std::string_view rawQuery);

// Splits target into its decoded path and raw query. Accepts "/path?query",
// "http://host/path?query" (path "/" when the authority has none) and "*".
bool ParseRequestTarget(std::string_view target, std::string& path, std::string& rawQuery);

}  // namespace project::http
