/*
 * Makes keys and X.509 certificates with OpenSSL and stores them as PEM files. MakeCert and
 * MakeSelfSignedCert generate a key, have Certify build and sign the certificate, and pass both to
 * WriteKeyAndCert; CertifySelf is the self-signed variant of Certify. A CA must have been written
 * to the same directory before MakeCert can sign with it. Failures travel up as null pointers and
 * become error texts in the exported functions.
 */
#include "support/certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <utility>

namespace test {
namespace {

// Certify turns this into 2 * 24 * 3600 = 172800 seconds from now.
constexpr long kValidDays = 2;

// One deleter with an overload for each OpenSSL type, so every early return below frees what was
// made so far.
struct Freer {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;
using File = std::unique_ptr<BIO, Freer>;

// Adds one X.509v3 extension in openssl's configuration syntax ("critical,CA:TRUE").
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The extension values are parsed without a configuration file, so the context is marked as
  // having no database.
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid:always" are computed from these two certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked; -1
  // appends it at the end.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for key with subject CN=commonName, signed by issuerKey under issuer's name
// (itself when issuer is null), carrying the given extensions.
Cert Certify(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
             std::initializer_list<std::pair<int, const char*>> extensions) {
  Cert cert(X509_new());
  unsigned char serial[8];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  // The number is written into the certificate's own serial field, so there is no second object to
  // free.
  const bool serialSet = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(number);
  // Points into the certificate, so the entry added below changes the certificate itself.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Version numbers start at zero: 2 means v3, which extensions require. The subject has to be
  // filled before the issuer name is set, because a self-signed certificate copies its subject at
  // that moment.
  if (!serialSet || X509_set_version(cert.get(), 2) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600) == nullptr ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // The public key is already set, as "hash" is computed from it. When the certificate signs
  // itself, the subject key identifier must also come before the authority one, which is read from
  // the same certificate.
  for (const auto& [nid, value] : extensions) {
    if (!AddExtension(cert.get(), signer, nid, value)) return nullptr;
  }
  // Comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// A self-signed CA certificate for key, valid for the names altNames lists.
Cert CertifySelf(EVP_PKEY* key, const std::string& commonName, const char* altNames) {
  return Certify(key, commonName, nullptr, nullptr,
                 {{NID_subject_key_identifier, "hash"},
                  {NID_authority_key_identifier, "keyid:always"},
                  {NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_subject_alt_name, altNames}});
}

std::string WriteKeyAndCert(EVP_PKEY* key, X509* cert, const std::string& keyPath, const std::string& certPath) {
  File keyFile(BIO_new_file(keyPath.c_str(), "w"));
  if (!keyFile || PEM_write_bio_PrivateKey(keyFile.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "cannot write " + keyPath;
  // The key has been written by now, so a failure here leaves a key file without its matching
  // certificate.
  File certFile(BIO_new_file(certPath.c_str(), "w"));
  if (!certFile || PEM_write_bio_X509(certFile.get(), cert) != 1) return "cannot write " + certPath;
  return "";
}

}  // namespace

std::string MakeCert(const std::string& dir, const std::string& name, const std::string& ca) {
  const std::string base = dir + "/" + name;
  Key key(EVP_EC_gen("P-256"));
  if (!key) return "cannot make an EC key for " + name;
  Cert cert;
  if (ca.empty()) {
    cert = CertifySelf(key.get(), name, "IP:127.0.0.1");
  } else {
    const std::string caBase = dir + "/" + ca;
    File caCertFile(BIO_new_file((caBase + ".pem").c_str(), "r"));
    File caKeyFile(BIO_new_file((caBase + ".key").c_str(), "r"));
    Cert caCert(caCertFile ? PEM_read_bio_X509(caCertFile.get(), nullptr, nullptr, nullptr) : nullptr);
    Key caKey(caKeyFile ? PEM_read_bio_PrivateKey(caKeyFile.get(), nullptr, nullptr, nullptr) : nullptr);
    // Covers both a file that cannot be opened and one whose content cannot be parsed.
    if (!caCert || !caKey) return "cannot read the CA " + caBase + ".pem/.key";
    // Unlike a self-signed certificate, this one carries no subjectAltName and no CA flag.
    cert = Certify(key.get(), name, caCert.get(), caKey.get(),
                   {{NID_subject_key_identifier, "hash"}, {NID_authority_key_identifier, "keyid:always"}});
  }
  if (!cert) return "cannot make the certificate " + name;
  return WriteKeyAndCert(key.get(), cert.get(), base + ".key", base + ".pem");
}

void InstallCert(const std::string& dir, const std::string& name, const std::string& as) {
  // The certificate is replaced before the key, so for a moment the two files do not match;
  // trigger a reload only after this returns.
  for (const char* ext : {".pem", ".key"}) {
    // Removed first: libstdc++ on Windows takes any two files for the same one (no inode
    // numbers) and refuses copy_options::overwrite_existing.
    std::filesystem::remove(dir + "/" + as + ext);
    // If the source is missing this throws, and the old target is already gone.
    std::filesystem::copy_file(dir + "/" + name + ext, dir + "/" + as + ext);
  }
}

std::string MakeSelfSignedCert(const std::string& dir) {
  Key key(EVP_RSA_gen(2048));
  if (!key) return "cannot make an RSA key";
  // Names both the address and localhost, so a client that checks the host can connect by either.
  Cert cert = CertifySelf(key.get(), "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
  if (!cert) return "cannot make the certificate";
  return WriteKeyAndCert(key.get(), cert.get(), dir + "/key.pem", dir + "/cert.pem");
}

}  // namespace test
