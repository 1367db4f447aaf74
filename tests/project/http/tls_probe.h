// TLS probes for tests of certificates: one GET over a fresh TLS connection to 127.0.0.1,
// optionally presenting a client certificate, reporting what the server presented.
// Written on OpenSSL directly because the shared test client has no client certificates.
// Also MakeCert, which makes CAs and certificates with the openssl command.
// Every read gives up after five seconds. Thread safety: plain functions.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace test {

struct TlsProbe {
  bool replied = false;     // an HTTP reply came back
  std::string status;       // its status line
  std::string peerSubject;  // the server certificate's subject, one line
};

inline TlsProbe ProbeTls(std::uint16_t port, const std::string& clientCert = "", const std::string& clientKey = "") {
  TlsProbe probe;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!clientCert.empty()) {
    SSL_CTX_use_certificate_chain_file(ctx, clientCert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, clientKey.c_str(), SSL_FILETYPE_PEM);
  }
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        char line[512];
        X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
        probe.peerSubject = line;
        X509_free(peer);
      }
      const std::string request = "GET /tls HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      // With TLS 1.3 a refused client certificate shows only now, as a failed read.
      std::string reply;
      if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buffer[4096];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
      }
      probe.replied = reply.rfind("HTTP/1.1 ", 0) == 0;
      probe.status = reply.substr(0, reply.find("\r\n"));
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return probe;
}

// Writes <name>.pem and <name>.key into dir: an EC key and a certificate with subject
// "/CN=<name>", signed by the CA <ca>.pem/<ca>.key in dir, or self-signed when ca is empty
// (a self-signed one is a usable CA). "" on success, else the failing command.
inline std::string MakeCert(const std::string& dir, const std::string& name, const std::string& ca = "") {
  const std::string base = dir + "/" + name;
  std::string command;
  if (ca.empty()) {
    command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
              " -addext subjectAltName=IP:127.0.0.1 -keyout " + base + ".key -out " + base + ".pem";
  } else {
    command = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " +
              base + ".key -out " + base + ".csr && openssl x509 -req -days 2 -in " + base + ".csr -CA " + dir + "/" +
              ca + ".pem -CAkey " + dir + "/" + ca + ".key -CAcreateserial -out " + base + ".pem";
  }
  command += " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? "" : command;
}

}  // namespace test
