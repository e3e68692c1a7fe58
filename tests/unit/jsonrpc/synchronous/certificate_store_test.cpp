/*
 * Checks that trusted-certificate stores are shared by file content: asking again for an unchanged
 * file gives the same store, and a changed file gives a new one. The tests write a file, request
 * its store, swap the file by rename and request it again, comparing pointers and counting the
 * certificates held.
 */
#include "jsonrpc/synchronous/certificate_store.hpp"

#include "support/test_certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace jsonrpc::synchronous {
namespace {

namespace fs = std::filesystem;

std::string text_of(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Written as renewals are: the new content under a new name, moved over the old.
void replace(const fs::path& file, const std::string& content) {
    const fs::path next = file.string() + ".next";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is renamed. Renaming within one directory means a reader finds the old
    // content or the new, not a part.
    std::ofstream(next) << content;
    fs::rename(next, file);
}

int certificates_in(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

TEST(SharedCertificateStore, OneStorePerContentOfTheFile) {
    const testing_support::TestCertificates ours;
    const testing_support::TestCertificates foreign;
    const fs::path file = ours.directory() / "trusted.pem";
    replace(file, text_of(ours.ca_file()));

    const auto first = shared_certificate_store(file.string());
    ASSERT_TRUE(first);
    // Compares pointers, so an equal but separately loaded store would fail here.
    EXPECT_EQ(shared_certificate_store(file.string()), first);
    EXPECT_EQ(certificates_in(first.get()), 1);

    replace(file, text_of(ours.ca_file()) + text_of(foreign.ca_file()));
    const auto renewed = shared_certificate_store(file.string());
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed, first);
    EXPECT_EQ(certificates_in(renewed.get()), 2);
    EXPECT_EQ(certificates_in(first.get()), 1) << "a store in use stays as it was";
}

TEST(SharedCertificateStore, NoneForAFileOfNoCertificatesUntilItIsMended) {
    const testing_support::TestCertificates ours;
    const fs::path file = ours.directory() / "trusted.pem";
    replace(file, "no certificate\n");
    EXPECT_FALSE(shared_certificate_store(file.string()));
    EXPECT_FALSE(shared_certificate_store((ours.directory() / "missing.pem").string()));

    // The same path failed a moment ago, so a failure must not be remembered past a change of the
    // file.
    replace(file, text_of(ours.ca_file()));
    EXPECT_TRUE(shared_certificate_store(file.string()));
}

}  // namespace
}  // namespace jsonrpc::synchronous
