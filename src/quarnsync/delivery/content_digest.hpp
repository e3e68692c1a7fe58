#pragma once

#include "quarnsync/records/records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarnsync {

// A SHA-256 digest of JSON content in a canonical form: members of an object
// in any order give the same digest, numbers count by value (1 and 1.0 alike,
// true is no number), arrays count in order. Two contents thus have equal
// digests exactly when json_content_equal holds for them, but for a collision
// of SHA-256. A controller's confirmed dataset is kept as one of these.
class ContentDigest {
public:
    // All zero.
    ContentDigest() = default;

    static ContentDigest of(const boost::json::value& value);
    static ContentDigest of(const boost::json::object& object);
    // A record together with its key, as an entry of a dataset member holds it.
    static ContentDigest of_entry(RecordEntry entry);
    // The digest of plain bytes, for digests made of digests.
    static ContentDigest of_bytes(std::string_view bytes);

    // The digest of a set of digests (repeats count): the digests in a
    // canonical order, then hashed, so that the order they come in does not
    // matter. Not their sum: a sum can be steered, by whoever may edit many of
    // the records, onto the sum of another set.
    static ContentDigest of_set(std::vector<ContentDigest> digests);

    // The 32 bytes as they enter another digest.
    std::string_view bytes() const;
    // 64 hexadecimal digits, for logs and test messages.
    std::string hex() const;

    friend bool operator==(const ContentDigest&, const ContentDigest&) = default;
    friend auto operator<=>(const ContentDigest&, const ContentDigest&) = default;

private:
    std::array<std::uint64_t, 4> _lanes{};
};

}  // namespace quarnsync
