// A blocking HTTP/1.1 client for tests: plain TCP or TLS to 127.0.0.1, one connection per
// object, reused for as many requests as the server keeps it open (keep-alive).
//
// Written on plain sockets and OpenSSL so that it checks the server with a parser of its
// own. Every read and write gives up after the client's time-out, so a test never hangs.
// Failures are reported as nullopt/false with the reason in LastError(); the server's TLS
// certificate is not verified.
// Thread safety: one client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/socket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace test {

struct HttpResponse {
  int status = 0;
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The first value of the header field name (any letter case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  // Connects (and for tls shakes hands) at once; Connected() tells whether it worked.
  explicit HttpClient(std::uint16_t port, bool tls = false,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool Connected() const { return socket_ != net::kNoSocket; }
  const std::string& LastError() const { return error_; }

  // Sends the bytes as they are.
  bool SendRaw(std::string_view bytes);
  // Reads one response (1xx included). head: the request was HEAD, so no body follows.
  std::optional<HttpResponse> ReadResponse(bool head = false);
  // Sends "method target HTTP/1.1" with headers (Host and, for a body, Content-Length
  // added unless given) and body, then reads the final response (1xx skipped).
  std::optional<HttpResponse> Do(std::string_view method, std::string_view target, std::string_view body = {},
                                 const HeaderList& headers = {});
  // True when the server closes the connection (end of stream or reset) before timeout;
  // bytes that arrive meanwhile are discarded.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Ends the sending direction only.
  void ShutdownWrite();
  void Close();
  // Closes with a reset (RST) instead of an orderly end of stream.
  void Reset();

 private:
  bool Fail(std::string message);
  // Reads more bytes into buffer_; 0 at end of stream, -1 on error or time-out.
  long ReadMore();
  bool ReadLine(std::string& line);
  bool ReadExactly(std::size_t n, std::string& out);
  bool ReadChunked(std::string& out);

  net::Socket socket_ = net::kNoSocket;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  std::string error_;
  bool resetByPeer_ = false;  // the last failed read met a reset
};

}  // namespace test
