#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Normalisation of the server's date-time and time texts into the form the
// controllers receive. Both functions throw std::invalid_argument naming the
// text that does not match the format, or the field that is out of range.
namespace quarnsync {

// Replacements applied after the delta; unset fields are kept.
struct DateTimeFields {
    std::optional<int> year{};
    std::optional<int> month{};
    std::optional<int> day{};
    std::optional<int> hour{};
    std::optional<int> minute{};
    std::optional<int> second{};
    std::optional<int> microsecond{};
};

struct TimeFields {
    std::optional<int> hour{};
    std::optional<int> minute{};
    std::optional<int> second{};
    std::optional<int> microsecond{};
};

// Reads "YYYY-M-DTH:M:S" with an optional ".f" (one to six digits) and an
// optional trailing "Z" (dropped, no zone conversion), adds `delta` with
// calendar carry, applies `fields` and returns "YYYY-MM-DDTHH:MM:SS" followed
// by ".ffffff" only when the microseconds are not zero.
std::string fix_date(std::string_view value, std::chrono::microseconds delta = {},
                     const DateTimeFields& fields = {});

// Reads "H:M:S" with an optional ".f", adds `delta` wrapping around within the
// day, applies `fields` and returns "HH:MM:SS" with ".ffffff" as above.
std::string fix_time(std::string_view value, std::chrono::microseconds delta = {},
                     const TimeFields& fields = {});

}  // namespace quarnsync
