// TLS probes for tests of certificates: one request (a GET unless told otherwise) over a
// fresh TLS connection to 127.0.0.1, optionally presenting a client certificate, reporting
// what the server presented and replied.
// Written on OpenSSL directly because the shared test client has no client certificates.
// Every read gives up after five seconds. Thread safety: plain functions.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/socket.h"

namespace test {

struct TlsProbe {
  bool replied = false;     // an HTTP reply came back
  std::string status;       // its status line
  std::string peerSubject;  // the server certificate's subject, one line
  std::string body;         // what follows the reply's head, as sent
};

// Host, Connection: close and, for a body, Content-Length are added to the headers.
struct TlsRequest {
  std::string method = "GET";
  std::string target = "/tls";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline TlsProbe ProbeTls(std::uint16_t port, const std::string& clientCert = "", const std::string& clientKey = "",
                         const TlsRequest& sent = {}) {
  TlsProbe probe;
  std::string error;
  const net::Socket socket = net::Connect(port, error);
  if (socket == net::kNoSocket) return probe;
  net::SetTimeouts(socket, std::chrono::seconds(5));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!clientCert.empty()) {
    SSL_CTX_use_certificate_chain_file(ctx, clientCert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, clientKey.c_str(), SSL_FILETYPE_PEM);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, static_cast<int>(socket));  // OpenSSL takes a Winsock socket as an int as well
  if (SSL_connect(ssl) == 1) {
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char line[512];
      X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
      probe.peerSubject = line;
      X509_free(peer);
    }
    std::string request = sent.method + " " + sent.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& [name, value] : sent.headers) request += name + ": " + value + "\r\n";
    if (!sent.body.empty()) request += "Content-Length: " + std::to_string(sent.body.size()) + "\r\n";
    request += "\r\n" + sent.body;
    // With TLS 1.3 a refused client certificate shows only now, as a failed read.
    std::string reply;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buffer[4096];
      int n;
      while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    }
    probe.replied = reply.rfind("HTTP/1.1 ", 0) == 0;
    probe.status = reply.substr(0, reply.find("\r\n"));
    const std::size_t head = reply.find("\r\n\r\n");
    if (head != std::string::npos) probe.body = reply.substr(head + 4);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  net::Close(socket);
  return probe;
}

}  // namespace test
