/*
 * Builds a small certificate chain with OpenSSL and writes it as PEM files: a self-signed
 * authority, then a server certificate signed with the authority's key. OpenSSL objects are held
 * by unique_ptr with matching deleters, so a failed check, which throws, releases them. The
 * authority must exist before the server certificate, which takes its issuer name and key
 * identifier from it.
 */
#include "vantic-sim/certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vantic_sim {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
// Freeing a file BIO also closes the file, so a temporary BIO has written everything out by the
// end of its statement.
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// 365 * 24 * 3600 = 31,536,000 seconds, counted from the moment of creation.
constexpr long validity_seconds = 365L * 24 * 3600;

// `what` completes the message, so callers pass the step that failed.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("cannot make certificates: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Adds one extension given in OpenSSL's configuration syntax; the value also serves as the error
// text. X509_add_ext stores a copy, so the extension made here is freed afterwards.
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
Certificate make_certificate(long serial, const char* common_name, EVP_PKEY* subject_key, X509* issuer,
                             EVP_PKEY* issuer_key) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starts an hour in the past, so that a peer whose clock is slightly behind still accepts the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), validity_seconds);
    // Must come before the extensions, because the "hash" key identifier is computed from this
    // key.
    X509_set_pubkey(cert, subject_key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert;
    // For a self-signed certificate the signer is the certificate itself, so its subject name has
    // to be filled in by now.
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    add_extension(signer, cert, NID_subject_key_identifier, "hash");
    if (!issuer) {
        add_extension(signer, cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(signer, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Copied from the issuer's subject key identifier, which the authority received when it
        // was made.
        add_extension(signer, cert, NID_authority_key_identifier, "keyid:always");
        add_extension(signer, cert, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(signer, cert, NID_key_usage, "critical,digitalSignature");
        add_extension(signer, cert, NID_ext_key_usage, "serverAuth");
        // Clients match the address they connect to against these names, so a new listening
        // address has to be added here.
        add_extension(signer, cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    }
    // Signing comes last, as the signature covers all fields set above; X509_sign returns 0 on
    // failure.
    check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signing");
    return certificate;
}

std::unique_ptr<BIO, BioDeleter> open_for_writing(const std::filesystem::path& path) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(path.c_str(), "w"));
    check(bio != nullptr, "opening a PEM file");
    return bio;
}

}  // namespace

CertificateFiles certificate_files(const std::filesystem::path& directory) {
    return {directory / "ca.pem", directory / "server.pem", directory / "server-key.pem"};
}

CertificateFiles make_certificates(const std::filesystem::path& directory) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    // The error code decides, since create_directories also returns false when the directory
    // already exists.
    check(!ec, "creating the directory");
    const auto files = certificate_files(directory);

    Key ca_key = make_key();
    // Subject and issuer keys are the same here, which makes the certificate self-signed. ca_key
    // is never written out and is freed on return.
    Certificate ca = make_certificate(1, "vantic-sim test CA", ca_key.get(), nullptr, ca_key.get());
    Key server_key = make_key();
    Certificate server = make_certificate(2, "localhost", server_key.get(), ca.get(), ca_key.get());

    check(PEM_write_bio_X509(open_for_writing(files.ca_file).get(), ca.get()) == 1, "writing the CA");
    check(PEM_write_bio_X509(open_for_writing(files.certificate_file).get(), server.get()) == 1,
          "writing the server certificate");
    // Restrict the key file before anything is written into it.
    { std::unique_ptr<BIO, BioDeleter> created = open_for_writing(files.key_file); }
    std::filesystem::permissions(files.key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    check(!ec, "restricting the key file");
    // Opening with "w" again truncates the file but keeps the permissions just set.
    check(PEM_write_bio_PrivateKey(open_for_writing(files.key_file).get(), server_key.get(), nullptr, nullptr, 0,
                                   nullptr, nullptr) == 1,
          "writing the server key");
    return files;
}

CertificateFiles ensure_certificates(const std::filesystem::path& directory) {
    const auto files = certificate_files(directory);
    // Presence alone decides: 3 files are reused, 0 lead to a fresh set, and 1 or 2 throw instead
    // of overwriting what is there.
    int present = 0;
    for (const auto* file : {&files.ca_file, &files.certificate_file, &files.key_file})
        present += std::filesystem::exists(*file) ? 1 : 0;
    if (present == 3) return files;
    if (present == 0) return make_certificates(directory);
    throw std::runtime_error("certificate directory " + directory.string() +
                             " holds only some of ca.pem, server.pem and server-key.pem");
}

}  // namespace vantic_sim
