// Certificates and keys for the tests' TLS servers and clients, made with OpenSSL's library
// (no openssl command needed, so the same on every platform). Files are PEM; keys are not
// encrypted; certificates are valid from now for a few days.
// Errors: "" on success, else what failed. Thread safety: plain functions.
#pragma once

#include <string>

namespace test {

// Writes <dir>/<name>.pem and <dir>/<name>.key: an EC (P-256) key and a certificate with
// subject "/CN=<name>", signed by the CA <dir>/<ca>.pem and <ca>.key, or self-signed with
// subjectAltName IP:127.0.0.1 when ca is empty (a self-signed one is a usable CA).
std::string MakeCert(const std::string& dir, const std::string& name, const std::string& ca = "");

// Writes <dir>/cert.pem and <dir>/key.pem: an RSA key and a self-signed certificate for
// "/CN=127.0.0.1" with subjectAltName IP:127.0.0.1 and DNS:localhost.
std::string MakeSelfSignedCert(const std::string& dir);

// Copies <dir>/<name>.pem and .key to <dir>/<as>.pem and .key, replacing what is there (as an
// operator puts new files in place for a reload). Throws std::filesystem::filesystem_error.
void InstallCert(const std::string& dir, const std::string& name, const std::string& as);

}  // namespace test
