/*
 * Reads a CA file, checks that it parses as certificates, and copies it into an anonymous memory
 * file whose /proc/self/fd path becomes verify(). The constructor and reload() go through the same
 * steps, read_ca_file, memory_file and readable_back, but fail differently: the constructor falls
 * back to the configured path, while reload() reports a refused file and leaves the state alone.
 * The object owns the descriptors, so a snapshot's path works only in this process and while its
 * descriptor is open.
 */
#include "quarnsync/delivery/controller_trust.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>

namespace quarnsync {

namespace {

// Far more than any bundle of authorities; more is no file of certificates.
constexpr std::size_t largest_ca_file = std::size_t{16} << 20;

// Either the text that passed certificate_problem, or an empty text with the reason for the
// refusal.
struct Content {
    std::string text;
    std::optional<std::string> problem;
};

Content read_ca_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {{}, fmt::format("cannot read {}: {}", file, std::strerror(errno))};
    std::string text;
    char buffer[65536];
    // The last block is usually short: read() then fails although gcount() is above zero, and its
    // bytes must still be taken. A file of 70000 bytes gives 65536, then 4464, then 0, which ends
    // the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > largest_ca_file) return {{}, fmt::format("{} is too large for a file of certificates", file)};
    }
    if (in.bad()) return {{}, fmt::format("cannot read {}", file)};
    if (auto problem = certificate_problem(text)) return {{}, fmt::format("{}: {}", file, *problem)};
    return {std::move(text), std::nullopt};
}

// An anonymous file in memory with the content; -1 when none can be made.
int memory_file(const std::string& content) {
    const int fd = ::memfd_create("quarnsync-controller-ca", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(n);
    }
    return fd;
}

std::string descriptor_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// A snapshot is only used once the transports can read it back by its path.
bool readable_back(int fd, const std::string& content) {
    // Opening the path gives a new file description that starts at offset 0, so the write position
    // left in fd does not matter.
    std::ifstream in(descriptor_path(fd), std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return back == content;
}

}  // namespace

std::optional<std::string> certificate_problem(const std::string& content) {
    // The BIO reads content in place, without a copy, so content must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                  &BIO_free);
    if (!bio) return "out of memory";
    ERR_clear_error();
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (infos == nullptr) {
        ERR_clear_error();
        return "it holds a certificate that cannot be read";
    }
    int certificates = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        // An entry may hold just a key or a revocation list, so a non-empty stack does not prove
        // that there is a certificate.
        if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++certificates;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    if (certificates == 0) return "it holds no certificate";
    return std::nullopt;
}

ControllerTrust::ControllerTrust(std::optional<std::string> ca_file) : _ca_file(std::move(ca_file)), _verify(_ca_file) {
    if (!_ca_file) return;
    // A file that cannot be used now fails each connection as it always did.
    const Content content = read_ca_file(*_ca_file);
    if (content.problem) return;
    const int fd = memory_file(content.text);
    if (fd < 0) return;
    if (!readable_back(fd, content.text)) {
        ::close(fd);
        return;
    }
    _snapshot = fd;
    _verify = descriptor_path(fd);
}

ControllerTrust::~ControllerTrust() {
    if (_snapshot >= 0) ::close(_snapshot);
    if (_previous_snapshot >= 0) ::close(_previous_snapshot);
}

std::optional<std::string> ControllerTrust::reload() {
    if (!_ca_file) return std::nullopt;
    const Content content = read_ca_file(*_ca_file);
    if (content.problem) return content.problem;
    const int fd = memory_file(content.text);
    if (fd < 0 || !readable_back(fd, content.text)) {
        if (fd >= 0) ::close(fd);
        // Without a copy of its own the file is read as it stands, as at a start.
        _verify = _ca_file;
        return std::nullopt;
    }
    // Two generations stay open. With descriptors 5, 7 and 9 from the start and two reloads, the
    // second reload closes 5, keeps 7 as the previous one and puts 9 in force.
    if (_previous_snapshot >= 0) ::close(_previous_snapshot);
    _previous_snapshot = _snapshot;
    _snapshot = fd;
    _verify = descriptor_path(fd);
    return std::nullopt;
}

}  // namespace quarnsync
