#include "jsonrpc/synchronous/certificate_store.hpp"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace jsonrpc::synchronous {

namespace {

// What tells one content of a file from another without reading it: a file
// renewed by a rename is another inode, one rewritten in place has another
// time or size.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::time_t seconds = 0;
    long nanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity_of(const char* path) {
    struct stat status {};
    if (path == nullptr || ::stat(path, &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

struct Kept {
    std::optional<std::string> file;
    std::optional<FileIdentity> identity;
    std::shared_ptr<X509_STORE> store;
};

// A store with what libcurl would load for the same setting: the file alone,
// or, for the system's, the file and the folder libcurl was built to use.
std::shared_ptr<X509_STORE> read_store(const std::optional<std::string>& file) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store) return nullptr;
    if (file) {
        if (X509_STORE_load_file(store.get(), file->c_str()) != 1) return nullptr;
    } else {
        const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
        if (curl->cainfo == nullptr && curl->capath == nullptr) return nullptr;
        if (curl->cainfo != nullptr && X509_STORE_load_file(store.get(), curl->cainfo) != 1) return nullptr;
        if (curl->capath != nullptr && X509_STORE_load_path(store.get(), curl->capath) != 1) return nullptr;
    }
    // As libcurl sets on the stores it fills: a certificate of the file vouches
    // for a peer also when it is no root.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// The files in use: the system's, the server's and the controllers' file,
// and the one a reload of the controllers' file replaces.
constexpr std::size_t most_kept = 4;

}  // namespace

std::shared_ptr<X509_STORE> shared_certificate_store(const std::optional<std::string>& file) {
    static std::mutex guard;
    static std::vector<Kept> kept;
    const char* path = file ? file->c_str() : curl_version_info(CURLVERSION_NOW)->cainfo;
    const std::optional<FileIdentity> identity = identity_of(path);
    const std::lock_guard lock(guard);
    const auto found = std::find_if(kept.begin(), kept.end(), [&](const Kept& entry) { return entry.file == file; });
    if (found != kept.end() && found->identity == identity) {
        // The most recently used stand last.
        std::rotate(found, found + 1, kept.end());
        return kept.back().store;
    }
    if (found != kept.end()) kept.erase(found);
    std::shared_ptr<X509_STORE> store = read_store(file);
    // A file that could not be read is tried again by the next transfer.
    if (!store) return nullptr;
    if (kept.size() == most_kept) kept.erase(kept.begin());
    kept.push_back(Kept{file, identity, store});
    return store;
}

}  // namespace jsonrpc::synchronous
