/*
 * Owns a temporary directory for the lifetime of the object and has the simulator's code fill it
 * with certificates.
 */
#include "support/test_certificates.hpp"

#include "vantic-sim/certificates.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace testing_support {

TestCertificates::TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnsync-certs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    _directory = pattern;
    vantic_sim::make_certificates(_directory);
}

TestCertificates::~TestCertificates() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(_directory, ignored);
}

}  // namespace testing_support
