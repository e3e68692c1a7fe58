#include "support/test_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("cannot make test certificates: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* issuer, X509* subject, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, value);
  X509_add_ext(subject, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `subject_key` named `common_name`; self-signed when no
// issuer is given.
Certificate make_certificate(long serial, const char* common_name, EVP_PKEY* subject_key,
                             X509* issuer, EVP_PKEY* issuer_key) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, subject_key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  add_extension(signer, cert, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_extension(signer, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(signer, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(signer, cert, NID_authority_key_identifier, "keyid:always");
    add_extension(signer, cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(signer, cert, NID_key_usage, "critical,digitalSignature");
    add_extension(signer, cert, NID_ext_key_usage, "serverAuth");
    add_extension(signer, cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signing");
  return certificate;
}

std::unique_ptr<BIO, BioDeleter> open_for_writing(const std::filesystem::path& path) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(path.c_str(), "w"));
  check(bio != nullptr, "opening a PEM file");
  return bio;
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarnsync-certs-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
  _directory = pattern;

  Key ca_key = make_key();
  Certificate ca = make_certificate(1, "quarnsync test CA", ca_key.get(), nullptr, ca_key.get());
  Key server_key = make_key();
  Certificate server = make_certificate(2, "localhost", server_key.get(), ca.get(), ca_key.get());

  check(PEM_write_bio_X509(open_for_writing(ca_file()).get(), ca.get()) == 1, "writing the CA");
  check(PEM_write_bio_X509(open_for_writing(server_certificate_file()).get(), server.get()) == 1,
        "writing the server certificate");
  check(PEM_write_bio_PrivateKey(open_for_writing(server_key_file()).get(), server_key.get(), nullptr,
                                 nullptr, 0, nullptr, nullptr) == 1,
        "writing the server key");
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(_directory, ignored);
}

}  // namespace testing_support
