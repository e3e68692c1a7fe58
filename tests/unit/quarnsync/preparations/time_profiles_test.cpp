/*
 * Checks how rows of time slots and time profiles become records keyed by id. Slots are prepared
 * first, and their result goes into the preparation of profiles, which puts each slot under the
 * profile its timeProfileId names. Both steps bring in a built-in record with id 0, and the tests
 * compare key order, single fields, whole records and the text of failures.
 */
#include "quarnsync/preparations/time_profiles.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/data_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quarnsync {
namespace {

using namespace testing_fixtures;

constexpr const char* always_slot = R"({"id":"0","timeProfileId":"0","startTime":"00:00:00","endTime":"23:59:59",
    "monday":true,"tuesday":true,"wednesday":true,"thursday":true,"friday":true,"saturday":true,"sunday":true,
    "holiday":true})";

TEST(PrepareTimeProfiles, WithoutServerDataOnlyTheAlwaysProfileWithItsSlotRemains) {
    const RecordMap slots = prepare_timeslots(rows("[]"));
    // Doubled braces are literal ones for fmt, and the single pair takes always_slot, whose own
    // braces stay as they are because it is an argument and not part of the pattern.
    EXPECT_EQ(ordered(slots), ordered(fmt::format(R"({{"0":{}}})", always_slot).c_str()));
    const RecordMap profiles = prepare_timeprofiles(rows("[]"), slots);
    EXPECT_EQ(ordered(profiles),
              ordered(fmt::format(R"({{"0":{{"id":"0","label":"always","timeslots":{{"0":{}}}}}}})", always_slot)
                          .c_str()));
}

TEST(PrepareTimeProfiles, SlotsEndAtSecondFiftyNine) {
    const RecordMap slots = prepare_timeslots(rows(R"([
        {"id":"1","timeProfileId":"7","startTime":"08:00:00","endTime":"17:30:00"},
        {"id":"2","timeProfileId":"7","startTime":"08:00:00","endTime":"17:30:00.5"}])"));
    // The seconds become 59 while a fraction is kept and written with six digits, so 17:30:00.5
    // ends at 17:30:59.500000.
    EXPECT_EQ(slots.at("1").at("endTime"), "17:30:59");
    EXPECT_EQ(slots.at("2").at("endTime"), "17:30:59.500000");
    EXPECT_EQ(slots.at("1").at("startTime"), "08:00:00");
    // No row has id 0 here, so the built-in slot comes after the server's slots.
    EXPECT_EQ(keys(slots), (std::vector<std::string>{"1", "2", "0"}));
}

TEST(PrepareTimeProfiles, BuiltInSlotAndProfileReplaceServerRecordsWithIdZeroInPlace) {
    const RecordMap slots = prepare_timeslots(rows(R"([
        {"id":"1","timeProfileId":"7","endTime":"10:00:00"},
        {"id":"0","timeProfileId":"7","endTime":"11:00:00","extra":true}])"));
    // The server's row 0 came second, so the built-in slot stands second, without the row's field
    // extra.
    EXPECT_EQ(keys(slots), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(ordered(slots.at("0")), ordered(always_slot));

    const auto profiles_rows = rows(R"([{"id":"0","label":"server's"},{"id":"7","label":"Office",
                                         "timeslots":"stale"}])");
    const auto before = profiles_rows.to_json();
    const RecordMap profiles = prepare_timeprofiles(profiles_rows, slots);
    EXPECT_EQ(keys(profiles), (std::vector<std::string>{"0", "7"}));
    EXPECT_EQ(profiles.at("0").at("label"), "always");
    EXPECT_EQ(keys(profiles.at("0").at("timeslots").as_object()), (std::vector<std::string>{"0"}));
    // The slots found for profile 7 take the place of the text its row had under timeslots.
    EXPECT_EQ(keys(profiles.at("7").at("timeslots").as_object()), (std::vector<std::string>{"1"}));
    EXPECT_EQ(profiles_rows.to_json(), before);
}

TEST(PrepareTimeProfiles, SlotFailuresNameRowAndField) {
    struct Case {
        const char* slots;
        const char* text;
    };
    // A failure names its row by id, so the row without an id gives only the table's name.
    const std::vector<Case> cases = {
        {R"([{"id":"1","timeProfileId":"7"}])", "TimeSlots row '1': missing field 'endTime'"},
        {R"([{"timeProfileId":"7","endTime":"10:00:00"}])", "TimeSlots: missing field 'id'"},
        {R"([{"id":"1","timeProfileId":"7","endTime":"10:00"}])",
         "TimeSlots row '1': field 'endTime': time data '10:00' does not match format '%H:%M:%S'"},
        {R"([{"id":"1","timeProfileId":"7","endTime":"24:00:00"}])",
         "TimeSlots row '1': field 'endTime': hour must be in 0..23, not 24"},
        {R"([{"id":"1","timeProfileId":"7","endTime":1000}])",
         "TimeSlots row '1': field 'endTime': not a time text: 1000"},
    };
    for (const auto& [slots, text] : cases) {
        EXPECT_EQ(failure_text<DataError>([&] { prepare_timeslots(rows(slots)); }), text) << slots;
    }
}

TEST(PrepareTimeProfiles, SlotOfAMissingProfileFails) {
    // Slots are prepared without looking for their profile, so an unknown or absent timeProfileId
    // passes here and fails only when the profiles are prepared.
    const RecordMap slots = prepare_timeslots(rows(R"([{"id":"1","timeProfileId":"9","endTime":"10:00:00"}])"));
    EXPECT_EQ(failure_text<DataError>([&] { prepare_timeprofiles(rows(R"([{"id":"7"}])"), slots); }),
              "TimeSlots row '1': field 'timeProfileId' names \"9\", which is not a time profile");
    const RecordMap without_profile = prepare_timeslots(rows(R"([{"id":"1","endTime":"10:00:00"}])"));
    EXPECT_EQ(failure_text<DataError>([&] { prepare_timeprofiles(rows("[]"), without_profile); }),
              "TimeSlots row '1': missing field 'timeProfileId'");
}

}  // namespace
}  // namespace quarnsync
