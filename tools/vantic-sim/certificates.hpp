#pragma once

#include <filesystem>

// Certificates for local HTTPS endpoints: a throw-away certificate authority
// and a server certificate it signed for 127.0.0.1, ::1 and localhost. The
// authority's key is discarded once the server certificate is signed.
namespace vantic_sim {

struct CertificateFiles {
    std::filesystem::path ca_file;           // ca.pem: the authority, for clients to trust
    std::filesystem::path certificate_file;  // server.pem
    std::filesystem::path key_file;          // server-key.pem, readable by the owner only
};

// The file names inside `directory`.
CertificateFiles certificate_files(const std::filesystem::path& directory);

// Writes a fresh set into `directory` (created when missing), replacing files
// of the same names. Throws std::runtime_error on failure.
CertificateFiles make_certificates(const std::filesystem::path& directory);

// The set in `directory` when all three files are there; a fresh one when none
// is. Throws std::runtime_error when only some are present (a server
// certificate cannot be signed again without the discarded authority key).
CertificateFiles ensure_certificates(const std::filesystem::path& directory);

}  // namespace vantic_sim
