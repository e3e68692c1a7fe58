/*
 * Shifts and rewrites date-time and time texts by integer arithmetic on microseconds. Both entry
 * points take the same path: a Scanner splits the text into fields, which are range-checked and
 * turned into a count, the delta is added, and the sum is split into fields again. Replacements go
 * into those fields, which are checked a second time before formatting. A date carries into other
 * days and must stay within years 1 to 9999, while a time wraps within its day.
 */
#include "quarnsync/preparations/date_time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace quarnsync {

namespace {

using std::chrono::days;
using std::chrono::microseconds;

constexpr int min_year = 1;
constexpr int max_year = 9999;
constexpr std::int64_t micros_per_day = 86'400'000'000;
constexpr auto first_day =
    std::chrono::sys_days(std::chrono::year(min_year) / std::chrono::January / 1).time_since_epoch();
constexpr auto last_day =
    std::chrono::sys_days(std::chrono::year(max_year) / std::chrono::December / 31).time_since_epoch();

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
};

struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    TimeOfDay time;
};

// Reads the text left to right; any mismatch makes the whole text unreadable.
class Scanner {
public:
    explicit Scanner(std::string_view text) : _rest(text) {}

    // Takes as many digits as it can up to `max_count`, so a third digit in a two-digit field is
    // left for the next step to reject. On failure neither the text nor `out` changes. Callers ask
    // for six digits at most, which keeps the value within int.
    bool digits(int min_count, int max_count, int& out) {
        int count = 0;
        int value = 0;
        while (count < max_count && count < static_cast<int>(_rest.size()) && _rest[count] >= '0' &&
               _rest[count] <= '9') {
            value = value * 10 + (_rest[count] - '0');
            ++count;
        }
        if (count < min_count) {
            return false;
        }
        _rest.remove_prefix(count);
        out = value;
        return true;
    }

    // One to six digits read as a decimal fraction of a second.
    bool fraction(int& microsecond) {
        const std::size_t before = _rest.size();
        int value = 0;
        if (!digits(1, 6, value)) {
            return false;
        }
        // Pads on the right to six places, because the digits are a fraction: ".25" reads 25 from
        // two digits, is multiplied by ten four times and gives 250000 microseconds.
        for (std::size_t count = before - _rest.size(); count < 6; ++count) {
            value *= 10;
        }
        microsecond = value;
        return true;
    }

    bool literal(char c) {
        if (_rest.empty() || _rest.front() != c) {
            return false;
        }
        _rest.remove_prefix(1);
        return true;
    }

    bool at(char c) const { return !_rest.empty() && _rest.front() == c; }
    bool done() const { return _rest.empty(); }

private:
    std::string_view _rest;
};

[[noreturn]] void fail_format(std::string_view value, std::string_view format) {
    throw std::invalid_argument(fmt::format("time data '{}' does not match format '{}'", value, format));
}

void check_range(std::string_view name, int value, int low, int high) {
    if (value < low || value > high) {
        throw std::invalid_argument(fmt::format("{} must be in {}..{}, not {}", name, low, high, value));
    }
}

// The month must already be checked as 1 to 12. Leap years count: February gives 29 for 2024 and
// 28 for 2023.
int last_day_of(int year, int month) {
    using namespace std::chrono;
    return static_cast<int>(static_cast<unsigned>(
        year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(month))).day()));
}

void check_time(const TimeOfDay& time) {
    check_range("hour", time.hour, 0, 23);
    check_range("minute", time.minute, 0, 59);
    check_range("second", time.second, 0, 59);
    check_range("microsecond", time.microsecond, 0, 999'999);
}

// Year and month are checked first because the last day of the month is computed from them.
void check_date_time(const DateTime& value) {
    check_range("year", value.year, min_year, max_year);
    check_range("month", value.month, 1, 12);
    const int last_day = last_day_of(value.year, value.month);
    if (value.day < 1 || value.day > last_day) {
        throw std::invalid_argument(fmt::format("day is out of range for month: {}-{:02}-{:02}", value.year,
                                                value.month, value.day));
    }
    check_time(value.time);
}

// "H:M:S[.f]", each of H, M and S one or two digits.
bool scan_time(Scanner& scanner, TimeOfDay& time) {
    if (!scanner.digits(1, 2, time.hour) || !scanner.literal(':') || !scanner.digits(1, 2, time.minute) ||
        !scanner.literal(':') || !scanner.digits(1, 2, time.second)) {
        return false;
    }
    if (scanner.at('.')) {
        scanner.literal('.');
        return scanner.fraction(time.microsecond);
    }
    return true;
}

std::string_view time_format(std::string_view value) {
    return value.find('.') == std::string_view::npos ? "%H:%M:%S" : "%H:%M:%S.%f";
}

std::string_view date_format(std::string_view value) {
    const bool fraction = value.find('.') != std::string_view::npos;
    const bool zulu = value.ends_with('Z');
    if (fraction) {
        return zulu ? "%Y-%m-%dT%H:%M:%S.%fZ" : "%Y-%m-%dT%H:%M:%S.%f";
    }
    return zulu ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S";
}

std::int64_t micros_of(const TimeOfDay& time) {
    return ((static_cast<std::int64_t>(time.hour) * 60 + time.minute) * 60 + time.second) * 1'000'000 +
           time.microsecond;
}

// Expects 0 up to but not including one day; the hour is not reduced, so a larger count would give
// an hour above 23.
TimeOfDay time_of(std::int64_t micros) {
    TimeOfDay time;
    time.microsecond = static_cast<int>(micros % 1'000'000);
    micros /= 1'000'000;
    time.second = static_cast<int>(micros % 60);
    micros /= 60;
    time.minute = static_cast<int>(micros % 60);
    time.hour = static_cast<int>(micros / 60);
    return time;
}

// Rounds towards negative infinity where `/` truncates towards zero. One microsecond before 1970
// must belong to day -1, not day 0: -1 / 86400000000 is 0 with a remainder, so the result is -1.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

void apply(const std::optional<int>& replacement, int& field) {
    if (replacement) {
        field = *replacement;
    }
}

void apply(const TimeFields& fields, TimeOfDay& time) {
    apply(fields.hour, time.hour);
    apply(fields.minute, time.minute);
    apply(fields.second, time.second);
    apply(fields.microsecond, time.microsecond);
}

std::string format_time(const TimeOfDay& time) {
    std::string text = fmt::format("{:02}:{:02}:{:02}", time.hour, time.minute, time.second);
    if (time.microsecond != 0) {
        text += fmt::format(".{:06}", time.microsecond);
    }
    return text;
}

}  // namespace

std::string fix_date(std::string_view value, microseconds delta, const DateTimeFields& fields) {
    DateTime parsed;
    Scanner scanner(value);
    if (!scanner.digits(4, 4, parsed.year) || !scanner.literal('-') || !scanner.digits(1, 2, parsed.month) ||
        !scanner.literal('-') || !scanner.digits(1, 2, parsed.day) || !scanner.literal('T') ||
        !scan_time(scanner, parsed.time)) {
        fail_format(value, date_format(value));
    }
    // The result is ignored since the letter is optional; anything left after it fails the check
    // below.
    scanner.literal('Z');
    if (!scanner.done()) {
        fail_format(value, date_format(value));
    }
    // Must come before the calendar conversion, which would otherwise be given dates that do not
    // exist, such as 2023-02-30.
    check_date_time(parsed);

    using namespace std::chrono;
    const auto date = sys_days(year_month_day(year(parsed.year), month(parsed.month), day(parsed.day)));
    const std::int64_t day_number = date.time_since_epoch().count();
    // Days from 0001-01-01 to 9999-12-31 in microseconds stay far below the int64 limit,
    // and so does any delta that keeps the result in that range.
    const std::int64_t total = day_number * micros_per_day + micros_of(parsed.time);
    std::int64_t shifted = 0;
    // A wrapped sum could land inside the valid day range, so overflow is caught before that range
    // is tested.
    if (__builtin_add_overflow(total, delta.count(), &shifted)) {
        throw std::invalid_argument(fmt::format("date value out of range: '{}' shifted by {} us", value,
                                                delta.count()));
    }
    const std::int64_t shifted_day = floor_div(shifted, micros_per_day);
    // Tested before the replacements, so a shift out of range fails even when `fields.year` would
    // bring the year back.
    if (shifted_day < first_day.count() || shifted_day > last_day.count()) {
        throw std::invalid_argument(fmt::format("date value out of range: '{}' shifted by {} us", value,
                                                delta.count()));
    }
    const auto shifted_ymd = year_month_day(sys_days(days(shifted_day)));
    DateTime result;
    result.year = static_cast<int>(shifted_ymd.year());
    result.month = static_cast<int>(static_cast<unsigned>(shifted_ymd.month()));
    result.day = static_cast<int>(static_cast<unsigned>(shifted_ymd.day()));
    // Floor division leaves a remainder from 0 to just under one day even for dates before 1970,
    // as time_of needs. For "2024-03-01T00:00:00" and a delta of -1 second the day becomes
    // 2024-02-29 and the remainder 86399000000, which is 23:59:59.
    result.time = time_of(shifted - shifted_day * micros_per_day);

    apply(fields.year, result.year);
    apply(fields.month, result.month);
    apply(fields.day, result.day);
    apply(TimeFields{fields.hour, fields.minute, fields.second, fields.microsecond}, result.time);
    // Checked once all replacements are in: setting month 2 on a 31st fails unless the day is
    // replaced as well.
    check_date_time(result);

    return fmt::format("{:04}-{:02}-{:02}T{}", result.year, result.month, result.day, format_time(result.time));
}

std::string fix_time(std::string_view value, microseconds delta, const TimeFields& fields) {
    TimeOfDay parsed;
    Scanner scanner(value);
    if (!scan_time(scanner, parsed) || !scanner.done()) {
        fail_format(value, time_format(value));
    }
    check_time(parsed);

    // Whole days in the delta do not change a time of day; dropping them first keeps the sum
    // between minus one and two days, so it cannot overflow.
    const std::int64_t shifted = micros_of(parsed) + delta.count() % micros_per_day;
    // Brings the sum back into one day: "23:59:30" plus 45 seconds is 86415 seconds, less one day
    // 15, giving "00:00:15"; a negative sum gains a day instead.
    TimeOfDay result = time_of(shifted - floor_div(shifted, micros_per_day) * micros_per_day);
    apply(fields, result);
    check_time(result);
    return format_time(result);
}

}  // namespace quarnsync
