/*
 * Checks how holiday rows are narrowed to those of the configured default calendar. The configured
 * id is looked up among the calendar rows, and the label found there names the field of each
 * holiday row that says whether the holiday applies. Rows that apply are returned under their ids
 * with normalised dates. Broken input ends in a DataError whose text names the table and, where
 * known, the row and field.
 */
#include "quarnsync/preparations/holidays.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/data_error.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace quarnsync {
namespace {

namespace json = boost::json;
using namespace testing_fixtures;

const RowTable calendars = rows(R"([{"id":"1","label":"Bavaria"},{"id":"3","label":"Berlin"}])");

TEST(PrepareHolidays, KeepsHolidaysOfTheDefaultCalendarWithNormalisedDates) {
    const auto holidays = rows(R"([
        {"id":"h1","label":"Christmas","startDate":"2024-12-25T00:00:00Z","endDate":"2024-12-26T00:00:00Z",
         "Bavaria":true,"Berlin":true},
        {"id":"h2","label":"Assumption","startDate":"2024-08-15T00:00:00Z","endDate":"2024-08-16T00:00:00Z",
         "Bavaria":true,"Berlin":false},
        {"id":"h3","label":"Women's day","startDate":"2024-03-08T00:00:00","endDate":"2024-03-09T00:00:00",
         "Bavaria":0,"Berlin":1}])");
    const auto before = holidays.to_json();
    // The configured number 3 finds the calendar whose id is the text "3", so the "Berlin" field
    // decides.
    const RecordMap prepared = prepare_holidays(holidays, json::value(3), calendars);
    // h2 is false for Berlin and left out, while the 1 of h3 counts as true and is kept as 1. A
    // trailing Z is dropped and the end moves back one second: 2024-12-26T00:00:00Z becomes
    // 2024-12-25T23:59:59.
    EXPECT_EQ(ordered(prepared), ordered(R"({
        "h1":{"id":"h1","label":"Christmas","startDate":"2024-12-25T00:00:00","endDate":"2024-12-25T23:59:59",
              "Bavaria":true,"Berlin":true},
        "h3":{"id":"h3","label":"Women's day","startDate":"2024-03-08T00:00:00","endDate":"2024-03-08T23:59:59",
              "Bavaria":0,"Berlin":1}})"));
    EXPECT_EQ(holidays.to_json(), before);
    EXPECT_EQ(keys(prepare_holidays(holidays, json::value("1"), calendars)), (std::vector<std::string>{"h1", "h2"}));
}

TEST(PrepareHolidays, WithoutDefaultCalendarOnlyAnEmptyHolidayListIsAccepted) {
    const auto holiday = rows(R"([{"id":"h1","startDate":"2024-12-25T00:00:00","endDate":"2024-12-26T00:00:00"}])");
    // None of these finds a calendar: 7 is no id in the table, and the floating-point 3.0 does not
    // match "3", although the integer 3 does.
    for (const json::value& configured : {json::value(nullptr), json::value(7), json::value(3.0)}) {
        EXPECT_TRUE(prepare_holidays(rows("[]"), configured, calendars).empty());
        EXPECT_THROW(prepare_holidays(holiday, configured, calendars), DataError) << configured;
    }
    EXPECT_EQ(failure_text<DataError>([&] { prepare_holidays(holiday, json::value(nullptr), calendars); }),
              "Holidays row 'h1': there are holidays, but no default holiday calendar (configured: null)");
}

TEST(PrepareHolidays, FailuresNameRowAndField) {
    struct Case {
        const char* holidays;
        const char* calendars;
        const char* text;
    };
    // A date without a time and one with an offset both fail, unlike the trailing Z accepted
    // above. The last two cases fail without a single holiday, because the calendar is looked up
    // first: rows before the default need an id, and the default needs a label.
    const std::vector<Case> cases = {
        {R"([{"id":"h1","startDate":"2024-12-25T00:00:00","endDate":"2024-12-26T00:00:00"}])",
         R"([{"id":"3","label":"Berlin"}])", "Holidays row 'h1': missing field 'Berlin'"},
        {R"([{"id":"h1","endDate":"2024-12-26T00:00:00","Berlin":true}])", R"([{"id":"3","label":"Berlin"}])",
         "Holidays row 'h1': missing field 'startDate'"},
        {R"([{"id":"h1","startDate":"2024-12-25T00:00:00","Berlin":true}])", R"([{"id":"3","label":"Berlin"}])",
         "Holidays row 'h1': missing field 'endDate'"},
        {R"([{"id":"h1","startDate":"2024-12-25","endDate":"2024-12-26T00:00:00","Berlin":true}])",
         R"([{"id":"3","label":"Berlin"}])",
         "Holidays row 'h1': field 'startDate': time data '2024-12-25' does not match format '%Y-%m-%dT%H:%M:%S'"},
        {R"([{"id":"h1","startDate":"2024-12-25T00:00:00","endDate":"2024-12-26T00:00:00+01:00","Berlin":true}])",
         R"([{"id":"3","label":"Berlin"}])",
         "Holidays row 'h1': field 'endDate': time data '2024-12-26T00:00:00+01:00' does not match format "
         "'%Y-%m-%dT%H:%M:%S'"},
        {"[]", R"([{"label":"Bavaria"},{"id":"3","label":"Berlin"}])", "HolidayCalendars: missing field 'id'"},
        {"[]", R"([{"id":"3"}])", "HolidayCalendars row '3': missing field 'label'"},
    };
    for (const auto& [holidays, calendar_rows, text] : cases) {
        EXPECT_EQ(failure_text<DataError>([&] { prepare_holidays(rows(holidays), json::value("3"), rows(calendar_rows)); }),
                  text)
            << holidays;
    }
}

TEST(PrepareHolidays, CalendarsAfterTheDefaultAreNotExamined) {
    // The row after the match has no id, which would fail if it stood before the default.
    EXPECT_TRUE(prepare_holidays(rows("[]"), json::value("3"), rows(R"([{"id":"3","label":"Berlin"},{"x":1}])"))
                    .empty());
    // The missing dates do no harm here: the flag is false, and dates are required only of
    // holidays that are kept.
    const auto holiday = rows(R"([{"id":"h1","Berlin":false}])");
    EXPECT_TRUE(prepare_holidays(holiday, json::value("3"), rows(R"([{"id":"3","label":"Berlin"}])")).empty());
}

}  // namespace
}  // namespace quarnsync
