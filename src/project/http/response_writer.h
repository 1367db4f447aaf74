// ResponseWriter: where a handler puts its reply; the server sends it when the handler returns.
//
// The reply is collected in memory: header fields, a status and the body bytes. The status
// is 200 unless WriteHeader set another before the first Write; later WriteHeader calls are
// ignored. Since nothing is sent before the handler returns, header fields set after a
// Write still reach the reply. A reply to HEAD, or with a status that carries no body
// (204, 304), is sent without its body bytes.
// Errors: WriteHeader throws std::invalid_argument for a code outside 200..999 (interim 1xx
// replies are the server's business), a fault in the calling handler. Write never fails.
// Thread safety: used by one handler at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "project/http/header.h"

namespace project::http {

class ResponseWriter {
 public:
  project::http::Header& Header() { return header_; }
  const project::http::Header& Header() const { return header_; }

  void WriteHeader(int status);
  // Appends bytes to the body; returns how many were taken (all of them).
  std::size_t Write(std::string_view bytes);

  int Status() const { return status_; }
  // True once WriteHeader or Write has been called.
  bool Written() const { return written_; }
  const std::string& Body() const { return body_; }
  // Hands the body over to the sender, leaving it empty.
  std::string TakeBody() { return std::move(body_); }

 private:
  project::http::Header header_;
  int status_ = 200;
  bool written_ = false;
  std::string body_;
};

}  // namespace project::http
