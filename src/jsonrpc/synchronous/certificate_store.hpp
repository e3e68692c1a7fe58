#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>

namespace jsonrpc::synchronous {

// The trusted certificates of a file (the system's when absent) as one
// parsed store, shared by every transfer that trusts them. libcurl would
// otherwise read the file into a store of each handle's own and keep it with
// the handle: with a session kept per controller, some hundreds of kilobytes
// per controller for the system's certificates, and their parsing on every
// first connection.
//
// A store is read again when the file is no longer the one read (another
// file at the path, or its content rewritten). Null when the file cannot be
// read as certificates: libcurl, given the file itself, then fails the
// transfer with its own words.
std::shared_ptr<X509_STORE> shared_certificate_store(const std::optional<std::string>& file);

}  // namespace jsonrpc::synchronous
