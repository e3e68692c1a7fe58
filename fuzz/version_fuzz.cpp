// PEP 440 versions. A text is a version or an InvalidVersion; a version's
// normal form reads back as an equal version with the same normal form, and
// two versions order the same way both ways round.
#include "quarnsync/server/version.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

void check_normal_form(const quarnsync::Version& version) {
    const std::optional<quarnsync::Version> again = quarnsync::Version::parse(version.str());
    if (!again || *again != version || again->str() != version.str()) std::abort();
    if (again->is_prerelease() != version.is_prerelease() || again->is_local() != version.is_local()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Two texts: before and after the first NUL byte.
    const std::size_t split = input.find('\0');
    const std::string_view first = input.substr(0, split);
    const std::string_view second = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const std::optional<quarnsync::Version> left = quarnsync::Version::parse(first);
    if (left) check_normal_form(*left);
    try {
        const quarnsync::Version leading = quarnsync::parse_version(first);
        check_normal_form(leading);
        // The whole text, when it is a version, is the longest leading one.
        if (left && leading.str() != left->str()) std::abort();
    } catch (const quarnsync::InvalidVersion&) {
        if (left) std::abort();
    }

    const std::optional<quarnsync::Version> right = quarnsync::Version::parse(second);
    if (left && right) {
        const std::strong_ordering order = *left <=> *right;
        const std::strong_ordering reverse = *right <=> *left;
        if (order != (0 <=> reverse)) std::abort();
        if (left->str() == right->str() && order != 0) std::abort();
    }
    return 0;
}
