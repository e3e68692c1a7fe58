// Dates and times: a text, a shift and field replacements. Whatever does not
// fit is a std::invalid_argument; a result is in normal form, which reads
// back unchanged.
#include "quarnsync/preparations/date_time.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

std::optional<int> maybe_field(FuzzedDataProvider& input) {
    if (!input.ConsumeBool()) return std::nullopt;
    // Mostly near the valid ranges, sometimes anywhere.
    return input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(-2, 10000) : input.ConsumeIntegral<int>();
}

bool is_normal_form(const std::string& text, std::size_t plain_size) {
    if (text.size() != plain_size && text.size() != plain_size + 7) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        if (!digit && c != '-' && c != ':' && c != 'T' && c != '.') return false;
    }
    // A fraction of zero is left out.
    return text.size() == plain_size || text.substr(plain_size) != ".000000";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool is_date = input.ConsumeBool();
    const std::chrono::microseconds delta(input.ConsumeBool() ? input.ConsumeIntegral<std::int64_t>()
                                                              : input.ConsumeIntegralInRange<std::int64_t>(
                                                                    -400'000'000'000, 400'000'000'000));
    if (is_date) {
        quarnsync::DateTimeFields fields;
        fields.year = maybe_field(input);
        fields.month = maybe_field(input);
        fields.day = maybe_field(input);
        fields.hour = maybe_field(input);
        fields.minute = maybe_field(input);
        fields.second = maybe_field(input);
        fields.microsecond = maybe_field(input);
        const std::string value = input.ConsumeRemainingBytesAsString();
        std::string fixed;
        try {
            fixed = quarnsync::fix_date(value, delta, fields);
        } catch (const std::invalid_argument&) {
            return 0;
        }
        if (!is_normal_form(fixed, 19) || quarnsync::fix_date(fixed) != fixed) std::abort();
    } else {
        quarnsync::TimeFields fields;
        fields.hour = maybe_field(input);
        fields.minute = maybe_field(input);
        fields.second = maybe_field(input);
        fields.microsecond = maybe_field(input);
        const std::string value = input.ConsumeRemainingBytesAsString();
        std::string fixed;
        try {
            fixed = quarnsync::fix_time(value, delta, fields);
        } catch (const std::invalid_argument&) {
            return 0;
        }
        if (!is_normal_form(fixed, 8) || quarnsync::fix_time(fixed) != fixed) std::abort();
    }
    return 0;
}
