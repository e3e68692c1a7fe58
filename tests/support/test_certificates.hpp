#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// The certificates of vantic-sim (a throw-away authority and a server
// certificate it signed for 127.0.0.1, ::1 and localhost) written as PEM files
// into a fresh temporary directory that the destructor removes.
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    std::string ca_file() const { return (_directory / "ca.pem").string(); }
    std::string server_certificate_file() const { return (_directory / "server.pem").string(); }
    std::string server_key_file() const { return (_directory / "server-key.pem").string(); }
    const std::filesystem::path& directory() const { return _directory; }

private:
    std::filesystem::path _directory;
};

}  // namespace testing_support
