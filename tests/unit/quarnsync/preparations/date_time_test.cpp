/*
 * Checks how fix_date and fix_time turn loosely written text into one fixed form, shifting it by a
 * delta and replacing single fields on the way. Tables of cases are run in loops. The expected
 * texts fix the order of the steps: read, add the delta, replace fields, check the result, write.
 * A fraction is written with six digits, or left out when it is zero. Text that cannot be read and
 * results that cannot exist must both end in std::invalid_argument.
 */
#include "quarnsync/preparations/date_time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarnsync {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

struct DateCase {
    std::string value;
    std::chrono::microseconds delta;
    DateTimeFields fields;
    std::string expected;
};

TEST(FixDate, NormalisesReadableDateTimes) {
    // The delta comes before the replacements: -1s takes 2024-12-24T00:00:00 to
    // 2024-12-23T23:59:59, then day 1 and microsecond 7 give 2024-12-01T23:59:59.000007. The other
    // order would end in November.
    const std::vector<DateCase> cases = {
        {"2024-12-24T00:00:00Z", 0us, {}, "2024-12-24T00:00:00"},
        {"2024-12-24T00:00:00", 0us, {}, "2024-12-24T00:00:00"},
        {"2024-12-24T00:00:00Z", -1s, {}, "2024-12-23T23:59:59"},
        {"2024-12-26T00:00:00Z", -1s, {}, "2024-12-25T23:59:59"},
        {"2024-12-24T00:00:00.000Z", 0us, {}, "2024-12-24T00:00:00"},
        {"2024-12-24T00:00:00.5", 0us, {}, "2024-12-24T00:00:00.500000"},
        {"2024-12-24T00:00:00.000001Z", 0us, {}, "2024-12-24T00:00:00.000001"},
        {"2024-12-24T00:00:00.123456", 0us, {}, "2024-12-24T00:00:00.123456"},
        {"2024-1-5T8:5:3", 0us, {}, "2024-01-05T08:05:03"},
        {"2024-03-01T00:00:00", -1s, {}, "2024-02-29T23:59:59"},
        {"2023-03-01T00:00:00", -1s, {}, "2023-02-28T23:59:59"},
        {"2024-01-01T00:00:00", -1us, {}, "2023-12-31T23:59:59.999999"},
        {"2024-12-31T23:59:59.999999", 1us, {}, "2025-01-01T00:00:00"},
        {"2024-12-24T00:00:00", 24h * 366, {}, "2025-12-25T00:00:00"},
        {"0001-01-01T00:00:00", 0us, {}, "0001-01-01T00:00:00"},
        {"2024-12-24T10:20:30", 0us, {.second = 59}, "2024-12-24T10:20:59"},
        {"2024-12-24T00:00:00", -1s, {.day = 1, .microsecond = 7}, "2024-12-01T23:59:59.000007"},
        {"2024-02-29T12:00:00", 0us, {.year = 2028}, "2028-02-29T12:00:00"},
    };
    for (const auto& [value, delta, fields, expected] : cases) {
        EXPECT_EQ(fix_date(value, delta, fields), expected) << value << " + " << delta.count() << "us";
    }
}

TEST(FixDate, UnreadableTextFailsNamingTheText) {
    // The shape is strict: a four-digit year, at most two digits for the other parts, one to six
    // digits after a point, and nothing behind them but a capital Z.
    const std::vector<std::string> cases = {
        "2024-12-24",
        "2024-12-24T00:00:00+01:00",
        "2024-12-24T00:00",
        "2024-12-24 00:00:00",
        "2024-12-24t00:00:00",
        "2024-12-24T00:00:00z",
        "2024-12-24T00:00:00ZZ",
        "2024-12-24T00:00:00.",
        "2024-12-24T00:00:00.Z",
        "2024-12-24T00:00:00.1234567",
        "2024-12-24T00:00:00.5.5",
        "24-12-24T00:00:00",
        "02024-12-24T00:00:00",
        "2024-012-24T00:00:00",
        "2024-12-024T00:00:00",
        "2024-12-24T000:00:00",
        " 2024-12-24T00:00:00",
        "2024-12-24T00:00:00 ",
        "2024-12-24T00:00:00\n",
        "",
    };
    for (const auto& value : cases) {
        // The message is examined too, so the exception is caught by hand; one of another type
        // escapes the handler and fails the test.
        try {
            fix_date(value);
            ADD_FAILURE() << "accepted " << value;
        } catch (const std::invalid_argument& failure) {
            EXPECT_THAT(failure.what(), HasSubstr("'" + value + "'"));
        }
    }
}

TEST(FixDate, ImpossibleDatesAndTimesFail) {
    // These texts have the right shape, but one part is out of range for its field or month. Year
    // 0000 fails because the first year is 1.
    const std::vector<std::string> cases = {
        "2024-02-30T00:00:00", "2023-02-29T00:00:00", "2024-13-01T00:00:00", "2024-00-10T00:00:00",
        "2024-12-00T00:00:00", "2024-12-32T00:00:00", "2024-12-24T24:00:00", "2024-12-24T00:60:00",
        "2024-12-24T00:00:60", "0000-01-01T00:00:00",
    };
    for (const auto& value : cases) {
        EXPECT_THROW(fix_date(value), std::invalid_argument) << value;
    }
}

TEST(FixDate, ResultsOutsideTheCalendarAndBadReplacementsFail) {
    EXPECT_THROW(fix_date("9999-12-31T23:59:59", 1s), std::invalid_argument);
    EXPECT_THROW(fix_date("0001-01-01T00:00:00", -1us), std::invalid_argument);
    // Adding the smallest or largest delta to a date could overflow a signed count, so both must
    // be refused rather than wrapped into some valid date.
    EXPECT_THROW(fix_date("2024-12-24T00:00:00", std::chrono::microseconds::min()), std::invalid_argument);
    EXPECT_THROW(fix_date("2024-12-24T00:00:00", std::chrono::microseconds::max()), std::invalid_argument);
    // Day 30 exists in other months but not in February, so the date has to be checked after the
    // replacement.
    EXPECT_THROW(fix_date("2024-02-10T00:00:00", 0us, {.day = 30}), std::invalid_argument);
    EXPECT_THROW(fix_date("2024-02-10T00:00:00", 0us, {.second = 60}), std::invalid_argument);
    EXPECT_THROW(fix_date("2024-02-10T00:00:00", 0us, {.microsecond = 1000000}), std::invalid_argument);
}

TEST(FixDate, VeryLongTextFailsWithoutHarm) {
    // A matcher that recursed once per character could exhaust the stack on a million of them;
    // plain rejection is expected.
    EXPECT_THROW(fix_date(std::string(1'000'000, '9')), std::invalid_argument);
    EXPECT_THROW(fix_date("2024-12-24T00:00:00." + std::string(1'000'000, '0')), std::invalid_argument);
}

struct TimeCase {
    std::string value;
    std::chrono::microseconds delta;
    TimeFields fields;
    std::string expected;
};

TEST(FixTime, NormalisesReadableTimes) {
    // A time has no date to carry into, so the delta wraps around midnight: 00:30 minus 25 hours
    // is -24:30, which reads 23:30. A replacement by zero still counts, as .hour = 0 turns 10 into
    // 00.
    const std::vector<TimeCase> cases = {
        {"23:59:00", 0us, {.second = 59}, "23:59:59"},
        {"08:30:00.25", 0us, {.second = 59}, "08:30:59.250000"},
        {"17:30:00", 0us, {.second = 59}, "17:30:59"},
        {"17:30:00.5", 0us, {.second = 59}, "17:30:59.500000"},
        {"8:5:0", 0us, {}, "08:05:00"},
        {"00:00:00.000001", 0us, {}, "00:00:00.000001"},
        {"12:00:00.000", 0us, {}, "12:00:00"},
        {"23:30:00", 1h, {}, "00:30:00"},
        {"00:30:00", -1h, {}, "23:30:00"},
        {"00:30:00", -25h, {}, "23:30:00"},
        {"00:00:00", -1us, {}, "23:59:59.999999"},
        {"10:00:00", 24h * 1000 + 1s, {}, "10:00:01"},
        {"10:00:00", 0us, {.hour = 0, .minute = 1, .microsecond = 2}, "00:01:00.000002"},
    };
    for (const auto& [value, delta, fields, expected] : cases) {
        EXPECT_EQ(fix_time(value, delta, fields), expected) << value << " + " << delta.count() << "us";
    }
}

TEST(FixTime, UnreadableOrImpossibleTimesFail) {
    // A closing Z, which fix_date accepts, is refused here.
    const std::vector<std::string> cases = {
        "08:30", "24:00:00", "08:60:00", "08:30:60", "08:30:00Z", "08:30:00.", "08:30:00.1234567",
        "008:30:00", "08:30:00 ", "2024-12-24T08:30:00", "", "-1:00:00", std::string(1'000'000, '1'),
    };
    for (const auto& value : cases) {
        // Cut to 40 characters because the last case is a million long.
        EXPECT_THROW(fix_time(value), std::invalid_argument) << value.substr(0, 40);
    }
    EXPECT_THROW(fix_time("08:30:00", 0us, {.second = 60}), std::invalid_argument);
}

}  // namespace
}  // namespace quarnsync
