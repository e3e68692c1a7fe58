#pragma once

#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarnsync {

// A text that is not a PEP 440 version; the text reads "Invalid version: '<text>'".
class InvalidVersion : public std::invalid_argument {
public:
    explicit InvalidVersion(std::string_view text);
};

// A version as PEP 440 defines it: parsed with the standard's spelling
// variants, shown in normal form and ordered as the standard orders versions.
// Numbers may be of any size.
class Version {
public:
    // Fails with InvalidVersion.
    explicit Version(std::string_view text);
    // None when `text` is not a version.
    static std::optional<Version> parse(std::string_view text);

    // The normal form: "1!2.0rc1.post0.dev3+abc.5".
    std::string str() const;
    bool is_prerelease() const { return _pre.has_value() || _dev.has_value(); }
    bool is_local() const { return !_local.empty(); }

    friend std::strong_ordering operator<=>(const Version& left, const Version& right);
    friend bool operator==(const Version& left, const Version& right) {
        return (left <=> right) == std::strong_ordering::equal;
    }

private:
    Version() = default;

    // Decimal digits without leading zeros ("0" for zero).
    using Number = std::string;
    struct PreRelease {
        std::string label;  // "a", "b" or "rc"
        Number number;
    };

    static std::optional<Version> _scan(std::string_view text);

    Number _epoch = "0";
    std::vector<Number> _release;
    std::optional<PreRelease> _pre;
    std::optional<Number> _post;
    std::optional<Number> _dev;
    std::vector<std::string> _local;  // lower case; numeric segments without leading zeros
};

// The version at the start of `version`: the longest leading part that is a
// valid version, so "1.11.1 build 7" is 1.11.1. Fails with InvalidVersion
// naming the whole text when no leading part is one.
Version parse_version(std::string_view version);

}  // namespace quarnsync
