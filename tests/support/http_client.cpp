/*
 * A small blocking HTTP/1.1 client over one plain or TLS connection, which also lets a test send
 * raw bytes, half-close or reset. Do builds a request, sends it with SendRaw and calls
 * ReadResponse, which takes lines and bodies out of buffer_ while ReadMore refills it from the
 * socket. Bytes past the end of a response with a known length stay in buffer_ for the next one.
 * Calls report failure by their result and leave the reason in error_; after a failed connect or
 * handshake socket_ is kNoSocket, which later calls check.
 */
#include "support/http_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>

namespace test {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // With both end iterators given, texts of different length compare unequal. The casts are needed
  // because tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// The first match wins. A missing header and an empty one both give "", so use HasHeader to tell
// them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

HttpClient::HttpClient(std::uint16_t port, bool tls, std::chrono::milliseconds timeout) : timeout_(timeout) {
  socket_ = net::Connect(port, error_);
  if (socket_ == net::kNoSocket) return;
  // Set before the handshake, so that SSL_connect is covered by the timeouts too.
  net::SetTimeouts(socket_, timeout_);
  if (!tls) return;

  ctx_ = SSL_CTX_new(TLS_client_method());
  ssl_ = ctx_ != nullptr ? SSL_new(ctx_) : nullptr;
  // OpenSSL takes a Winsock socket as an int as well.
  if (ssl_ == nullptr || SSL_set_fd(ssl_, static_cast<int>(socket_)) != 1 || SSL_connect(ssl_) != 1) {
    char reason[256] = "no reason";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    Fail(std::string("tls handshake: ") + reason);
    // Close leaves error_ alone, so the handshake reason is still there for the caller.
    Close();
  }
}

HttpClient::~HttpClient() { Close(); }

bool HttpClient::Fail(std::string message) {
  error_ = std::move(message);
  return false;
}

void HttpClient::Close() {
  // SSL_set_fd does not hand over ownership of the socket, so it is closed separately. Clearing
  // the fields lets Close run again from the destructor or after Reset.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (socket_ != net::kNoSocket) net::Close(socket_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  socket_ = net::kNoSocket;
  buffer_.clear();
}

void HttpClient::Reset() {
  if (socket_ != net::kNoSocket) {
    net::Reset(socket_);
    // Forgotten here so that Close frees the TLS objects but does not close the same socket a
    // second time.
    socket_ = net::kNoSocket;
  }
  Close();
}

void HttpClient::ShutdownWrite() {
  if (socket_ != net::kNoSocket) net::ShutdownWrite(socket_);
}

bool HttpClient::SendRaw(std::string_view bytes) {
  if (socket_ == net::kNoSocket) return Fail("not connected");
  // A send may take only part of the bytes, so the loop goes on with the rest.
  while (!bytes.empty()) {
    long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                             : net::Send(socket_, bytes.data(), bytes.size());
    if (n <= 0) {
      if (ssl_ == nullptr && net::Interrupted()) continue;
      return Fail("send: " + net::ErrorText());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends one chunk to buffer_ and returns its size, 0 at the end of the stream or -1 on failure.
// It also records whether the failure was a reset, which WaitClosed relies on.
long HttpClient::ReadMore() {
  if (socket_ == net::kNoSocket) return -1;
  char chunk[16384];
  for (;;) {
    long n = 0;
    if (ssl_ != nullptr) {
      net::ClearError();  // SSL_ERROR_SYSCALL with no socket error is a plain end of stream
      n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) {
        int reason = SSL_get_error(ssl_, static_cast<int>(n));
        if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && net::ErrorCode() == 0)) return 0;
        resetByPeer_ = net::ResetByPeer();
        Fail("tls read: " + (net::ErrorCode() != 0 ? net::ErrorText() : std::string("error")));
        return -1;
      }
    } else {
      n = net::Recv(socket_, chunk, sizeof chunk);
      if (n < 0 && net::Interrupted()) continue;
      if (n < 0) {
        resetByPeer_ = net::ResetByPeer();
        Fail("recv: " + net::ErrorText());
        return -1;
      }
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return n;
  }
}

bool HttpClient::ReadLine(std::string& line) {
  for (;;) {
    // Searches only what has arrived, so a line split over several reads is found once its CRLF is
    // complete. The CRLF is removed but not returned.
    std::size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return true;
    }
    long n = ReadMore();
    if (n == 0) return Fail("connection closed by the server");
    if (n < 0) return false;
  }
}

bool HttpClient::ReadExactly(std::size_t n, std::string& out) {
  while (buffer_.size() < n) {
    long got = ReadMore();
    if (got == 0) return Fail("connection closed inside a body");
    if (got < 0) return false;
  }
  // Appends rather than replaces, which is how ReadChunked joins its chunks into one body.
  out.append(buffer_, 0, n);
  buffer_.erase(0, n);
  return true;
}

bool HttpClient::ReadChunked(std::string& out) {
  for (;;) {
    std::string sizeLine;
    if (!ReadLine(sizeLine)) return false;
    // Sizes are hexadecimal and parsing stops at the first other character, so "1a;x=y" gives 26.
    std::size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
    if (size == 0) {
      std::string trailer;
      // Trailer lines are read and dropped up to the blank line; otherwise they would be taken for
      // the start of the next response.
      do {
        if (!ReadLine(trailer)) return false;
      } while (!trailer.empty());
      return true;
    }
    std::string crlf;
    // The CRLF after the data is not part of the chunk size and is read into a throwaway string.
    if (!ReadExactly(size, out) || !ReadExactly(2, crlf)) return false;
  }
}

std::optional<HttpResponse> HttpClient::ReadResponse(bool head) {
  HttpResponse response;
  std::string line;
  if (!ReadLine(line)) return std::nullopt;
  // "HTTP/1.1 200 OK"
  std::size_t space = line.find(' ');
  // Needs three characters after the space: in "HTTP/1.1 200" the space is at 8, so the line must
  // have at least 12.
  if (space == std::string::npos || line.size() < space + 4) {
    Fail("bad status line: " + line);
    return std::nullopt;
  }
  response.version = line.substr(0, space);
  response.status = std::atoi(line.c_str() + space + 1);
  for (;;) {
    if (!ReadLine(line)) return std::nullopt;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      Fail("bad header line: " + line);
      return std::nullopt;
    }
    response.headers.emplace_back(line.substr(0, colon), Trimmed(std::string_view(line).substr(colon + 1)));
  }

  // These responses end at the blank line whatever their headers say; waiting for a body would run
  // into the timeout.
  const bool noBody = head || response.status < 200 || response.status == 204 || response.status == 304;
  if (noBody) return response;
  // Checked before Content-Length because chunked coding takes precedence when both are present.
  if (EqualsIgnoreCase(response.Header("Transfer-Encoding"), "chunked")) {
    if (!ReadChunked(response.body)) return std::nullopt;
  } else if (response.HasHeader("Content-Length")) {
    if (!ReadExactly(std::strtoull(response.Header("Content-Length").c_str(), nullptr, 10), response.body)) {
      return std::nullopt;
    }
  } else {
    // No length: the body runs to the end of the stream.
    long n = 0;
    while ((n = ReadMore()) > 0) {
    }
    if (n < 0) return std::nullopt;
    response.body = std::move(buffer_);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    buffer_.clear();
  }
  return response;
}

std::optional<HttpResponse> HttpClient::Do(std::string_view method, std::string_view target, std::string_view body,
                                           const HeaderList& headers) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false;
  bool hasLength = false;
  for (const auto& [name, value] : headers) {
    // Headers from the caller replace the defaults. With Transfer-Encoding given, no length is
    // added and the body goes out as it is, so the caller must supply it already chunked.
    hasHost = hasHost || EqualsIgnoreCase(name, "Host");
    hasLength = hasLength || EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding");
    request.append(name).append(": ").append(value).append("\r\n");
  }
  if (!hasHost) request.append("Host: 127.0.0.1\r\n");
  if (!hasLength && !body.empty())
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("\r\n").append(body);
  if (!SendRaw(request)) return std::nullopt;
  for (;;) {
    auto response = ReadResponse(method == "HEAD");
    // Interim 1xx responses are skipped until the final one arrives.
    if (!response || response->status >= 200) return response;
  }
}

bool HttpClient::WaitClosed(std::chrono::milliseconds timeout) {
  if (socket_ == net::kNoSocket) return true;
  error_.clear();
  // Left over from an earlier read, a true flag would make a mere timeout look like a closed
  // connection.
  resetByPeer_ = false;
  net::SetTimeouts(socket_, timeout);
  long n = 0;
  while ((n = ReadMore()) > 0) buffer_.clear();
  net::SetTimeouts(socket_, timeout_);
  // A reset counts as closed; a timeout or other read error does not.
  return n == 0 || resetByPeer_;
}

}  // namespace test
