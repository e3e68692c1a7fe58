#include "quarnsync/preparations/credentials.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/data_error.hpp"

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

namespace quarnsync {
namespace {

using namespace testing_fixtures;

TEST(PrepareUserCredentials, CodesAndMediaAreGroupedByUser) {
    const auto codes = rows(R"([
        {"id":"c1","userId":"1","code":"1234"},
        {"id":"c2","userId":null,"code":"9999"},
        {"id":"c3","userId":"1","code":"5678"}])");
    EXPECT_EQ(ordered(prepare_user_codes(codes).to_json()), ordered(R"({
        "1":{"c1":{"id":"c1","userId":"1","code":"1234"},"c3":{"id":"c3","userId":"1","code":"5678"}}})"));
    const auto media = rows(R"([{"id":"m1","userId":"2","uid":"04AA"}])");
    EXPECT_EQ(ordered(prepare_user_media(media).to_json()), ordered(R"({"2":{"m1":{"id":"m1","userId":"2","uid":"04AA"}}})"));
}

// The groups are views of the rows; a repeated id behaves as if each row were
// put into its owner's map in turn.
TEST(PrepareUserCredentials, ARepeatedIdTakesTheEarlierPlaceInItsOwnersGroupOnly) {
    const auto codes = rows(R"([
        {"id":1,"userId":1,"code":"a"},
        {"id":"c2","userId":"1","code":"b"},
        {"id":"1","userId":"2","code":"c"},
        {"id":"1","userId":1,"code":"d"}])");
    EXPECT_EQ(ordered(prepare_user_codes(codes).to_json()), ordered(R"({
        "1":{"1":{"id":"1","userId":1,"code":"d"},"c2":{"id":"c2","userId":"1","code":"b"}},
        "2":{"1":{"id":"1","userId":"2","code":"c"}}})"));
}

TEST(PrepareUserCredentials, RowsWithoutOwnerFieldFail) {
    EXPECT_EQ(failure_text<DataError>([] { prepare_user_codes(rows(R"([{"id":"c1","code":"1"}])")); }),
              "Codes row 'c1': missing field 'userId'");
    EXPECT_EQ(failure_text<DataError>([] { prepare_user_media(rows(R"([{"id":"m1"}])")); }),
              "Media row 'm1': missing field 'userId'");
}

// Grouped again with the groups made last at hand: rows that read alike for
// the grouping are seen through those groups, and only rows written
// otherwise count as changed; anything else is grouped from the rows.
TEST(PrepareUserCredentials, PreparedAgainAsFromTheRows) {
    const Rows first_rows = shared_rows((R"([
        {"id":"c1","userId":"1","code":"1234","validTo":null},{"id":2,"userId":"1","code":"5"},
        {"id":"c3","userId":null,"code":"9"},{"id":"c1","userId":"1","code":"dup"},{"id":"c4","userId":7}])"));
    GroupedEntries last = prepare_user_codes(*first_rows);
    last.hold_rows(first_rows);
    struct Case {
        const char* name;
        const char* codes;
        bool regrouped;
        std::size_t changed;  // entries of the last groups whose rows changed
    };
    const Case cases[] = {
        {"valid for another time", R"([
            {"id":"c1","userId":"1","code":"1234","validTo":"2027-01-01T00:00:00"},{"id":2,"userId":"1","code":"5"},
            {"id":"c3","userId":null,"code":"other"},{"id":"c1","userId":"1","code":"dup"},{"id":"c4","userId":7}])",
         true, 0},
        {"code and duplicate changed", R"([
            {"id":"c1","userId":"1","code":"1234","validTo":null},{"id":2,"userId":"1","code":"6"},
            {"id":"c3","userId":null,"code":"9"},{"id":"c1","userId":"1","code":"dup2"},{"id":"c4","userId":7}])",
         true, 2},
        {"owner changed", R"([
            {"id":"c1","userId":"1","code":"1234","validTo":null},{"id":2,"userId":"2","code":"5"},
            {"id":"c3","userId":null,"code":"9"},{"id":"c1","userId":"1","code":"dup"},{"id":"c4","userId":7}])",
         false, 0},
        {"owner no longer null", R"([
            {"id":"c1","userId":"1","code":"1234","validTo":null},{"id":2,"userId":"1","code":"5"},
            {"id":"c3","userId":"1","code":"9"},{"id":"c1","userId":"1","code":"dup"},{"id":"c4","userId":7}])",
         false, 0},
        {"numeric id as text", R"([
            {"id":"c1","userId":"1","code":"1234","validTo":null},{"id":"2","userId":"1","code":"5"},
            {"id":"c3","userId":null,"code":"9"},{"id":"c1","userId":"1","code":"dup"},{"id":"c4","userId":7}])",
         false, 0},
        {"row gone", R"([
            {"id":"c1","userId":"1","code":"1234","validTo":null},{"id":2,"userId":"1","code":"5"},
            {"id":"c3","userId":null,"code":"9"},{"id":"c1","userId":"1","code":"dup"}])",
         false, 0},
    };
    for (const Case& c : cases) {
        const auto codes = rows(c.codes);
        const GroupedEntries again = prepare_user_codes(codes, &last);
        EXPECT_EQ(ordered(again.to_json()), ordered(prepare_user_codes(codes).to_json())) << c.name;
        EXPECT_EQ(again.regrouped_from() == &last, c.regrouped) << c.name;
        if (!c.regrouped) continue;
        std::size_t changed = 0;
        for (const std::string_view owner : {"1", "7"}) {
            const auto before = last.group(owner);
            const auto now = again.group(owner);
            ASSERT_EQ(before.size(), now.size()) << c.name;
            for (std::size_t index = 0; index < before.size(); ++index) {
                // The entry at the same place among the views as before.
                ASSERT_EQ(now[index], before[index]) << c.name;
                EXPECT_EQ(again.view_entry(now[index]).key(), last.view_entry(before[index]).key()) << c.name;
                if (again.view_changed(now[index])) ++changed;
            }
        }
        EXPECT_EQ(changed, c.changed) << c.name;
    }
}

}  // namespace
}  // namespace quarnsync
