#include "quarnsync/preparations/credentials.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/server/model_reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarnsync {
namespace {

using namespace testing_fixtures;

TEST(PrepareUserCredentials, CodesAndMediaAreGroupedByUser) {
    const auto codes = rows(R"([
        {"id":"c1","userId":"1","code":"1234"},
        {"id":"c2","userId":null,"code":"9999"},
        {"id":"c3","userId":"1","code":"5678"}])");
    // Row c2 has a null owner and is left out, where an absent userId would fail.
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
    // Number 1 and text "1" are the same key, for ids and owners alike. The fourth row takes over
    // the place of the first, ahead of c2, while the third has the same id under owner 2 and stays
    // apart.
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

// Rows added, removed or given to another owner, read against the last rows:
// the groups are those made from the rows, and every code found again keeps
// its place among the views, which the datasets know it by. The owners whose
// groups list other codes are told. A repeated id, rows found again out of
// their order, or more than a quarter of the places left empty make the
// groups anew.
TEST(PrepareUserCredentials, RowsAddedOrRemovedLeaveTheOtherCodesAtTheirPlaces) {
    const std::string first = R"([
        {"id":"c1","userId":"1","code":"1"},{"id":2,"userId":"1","code":"2"},{"id":"c3","userId":null,"code":"3"},
        {"id":"c4","userId":7,"code":"4"},{"id":"c5","userId":"2","code":"5"},{"id":"c6","userId":"2","code":"6"},
        {"id":"c7","userId":"3","code":"7"},{"id":"c8","userId":"3","code":"8"},{"id":"c9","userId":"1","code":"9"}])";
    boost::system::error_code ec;
    const auto read = [&ec](const std::string& text, Rows last) { return read_against(text, std::move(last), ec); };
    const Rows first_rows = read(first, nullptr);
    GroupedEntries last = prepare_user_codes(*first_rows);
    last.hold_rows(first_rows);
    struct Case {
        const char* name;
        const char* codes;
        bool regrouped;
        std::vector<std::string> changed_owners;
    };
    const Case cases[] = {
        {"added at the end", R"([
            {"id":"c1","userId":"1","code":"1"},{"id":2,"userId":"1","code":"2"},{"id":"c3","userId":null,"code":"3"},
            {"id":"c4","userId":7,"code":"4"},{"id":"c5","userId":"2","code":"5"},{"id":"c6","userId":"2","code":"6"},
            {"id":"c7","userId":"3","code":"7"},{"id":"c8","userId":"3","code":"8"},{"id":"c9","userId":"1","code":"9"},
            {"id":"c10","userId":"4","code":"10"}])",
         true, {"4"}},
        {"added between, changed beside", R"([
            {"id":"c1","userId":"1","code":"1"},{"id":"c0","userId":"1","code":"0"},{"id":2,"userId":"1","code":"2"},
            {"id":"c3","userId":null,"code":"3"},{"id":"c4","userId":7,"code":"44"},{"id":"c5","userId":"2","code":"5"},
            {"id":"c6","userId":"2","code":"6"},{"id":"c7","userId":"3","code":"7"},{"id":"c8","userId":"3","code":"8"},
            {"id":"c9","userId":"1","code":"9"}])",
         true, {"1"}},
        {"removed", R"([
            {"id":"c1","userId":"1","code":"1"},{"id":2,"userId":"1","code":"2"},{"id":"c3","userId":null,"code":"3"},
            {"id":"c4","userId":7,"code":"4"},{"id":"c6","userId":"2","code":"6"},
            {"id":"c7","userId":"3","code":"7"},{"id":"c8","userId":"3","code":"8"},{"id":"c9","userId":"1","code":"9"}])",
         true, {"2"}},
        {"the last of an owner removed", R"([
            {"id":"c1","userId":"1","code":"1"},{"id":2,"userId":"1","code":"2"},{"id":"c3","userId":null,"code":"3"},
            {"id":"c5","userId":"2","code":"5"},{"id":"c6","userId":"2","code":"6"},
            {"id":"c7","userId":"3","code":"7"},{"id":"c8","userId":"3","code":"8"},{"id":"c9","userId":"1","code":"9"}])",
         true, {"7"}},
        {"given to another owner", R"([
            {"id":"c1","userId":"1","code":"1"},{"id":2,"userId":"3","code":"2"},{"id":"c3","userId":null,"code":"3"},
            {"id":"c4","userId":7,"code":"4"},{"id":"c5","userId":"2","code":"5"},{"id":"c6","userId":"2","code":"6"},
            {"id":"c7","userId":"3","code":"7"},{"id":"c8","userId":"3","code":"8"},{"id":"c9","userId":"1","code":"9"}])",
         true, {"1", "3"}},
        {"an owner at last, and none any more", R"([
            {"id":"c1","userId":"1","code":"1"},{"id":2,"userId":"1","code":"2"},{"id":"c3","userId":"2","code":"3"},
            {"id":"c4","userId":null,"code":"4"},{"id":"c5","userId":"2","code":"5"},{"id":"c6","userId":"2","code":"6"},
            {"id":"c7","userId":"3","code":"7"},{"id":"c8","userId":"3","code":"8"},{"id":"c9","userId":"1","code":"9"}])",
         true, {"2", "7"}},
        {"an id added twice", R"([
            {"id":"c1","userId":"1","code":"1"},{"id":2,"userId":"1","code":"2"},{"id":"c3","userId":null,"code":"3"},
            {"id":"c4","userId":7,"code":"4"},{"id":"c5","userId":"2","code":"5"},{"id":"c6","userId":"2","code":"6"},
            {"id":"c7","userId":"3","code":"7"},{"id":"c8","userId":"3","code":"8"},{"id":"c9","userId":"1","code":"9"},
            {"id":"c5","userId":"4","code":"55"}])",
         false, {}},
        {"two rows change places", R"([
            {"id":"c1","userId":"1","code":"1"},{"id":2,"userId":"1","code":"2"},{"id":"c3","userId":null,"code":"3"},
            {"id":"c4","userId":7,"code":"4"},{"id":"c6","userId":"2","code":"6"},{"id":"c5","userId":"2","code":"5"},
            {"id":"c7","userId":"3","code":"7"},{"id":"c8","userId":"3","code":"8"},{"id":"c9","userId":"1","code":"9"}])",
         false, {}},
        {"three of eight places empty", R"([
            {"id":"c1","userId":"1","code":"1"},{"id":"c3","userId":null,"code":"3"},{"id":"c4","userId":7,"code":"4"},
            {"id":"c7","userId":"3","code":"7"},{"id":"c8","userId":"3","code":"8"},{"id":"c9","userId":"1","code":"9"}])",
         false, {}},
    };
    for (const Case& c : cases) {
        const Rows codes = read(c.codes, first_rows);
        ASSERT_FALSE(ec) << c.name;
        const GroupedEntries again = prepare_user_codes(*codes, &last);
        EXPECT_EQ(ordered(again.to_json()), ordered(prepare_user_codes(*codes).to_json())) << c.name;
        EXPECT_EQ(again.regrouped_from() == &last, c.regrouped) << c.name;
        if (!c.regrouped) continue;
        EXPECT_EQ(again.changed_owners(), c.changed_owners) << c.name;
        // Every code found again under an owner stands where it stood.
        for (std::size_t place = 0; place < last.view_count(); ++place) {
            const std::string_view key = last.view_entry(place).key();
            for (const std::string_view owner : {"1", "2", "3", "4", "7"}) {
                for (const std::uint32_t view : again.group(owner)) {
                    if (again.view_entry(view).key() == key) {
                        EXPECT_EQ(view, place) << c.name << " " << key;
                    }
                }
            }
        }
    }
}

// Codes regrouped again and again from the shared groups before them, their
// rows changed in place (read against the last rows, or not), are the groups
// made from the rows. Only the codes whose rows changed have views of their
// own; the others stay the views of the first groups, or of those whose rows
// were not read against the last ones, which copy every view. The last
// groups read alike, and find their owners, once every generation but
// theirs is gone.
TEST(PrepareUserCredentials, RegroupedAgainAndAgainSharingTheViewsOfCodesNotChanged) {
    boost::json::array code_rows;
    for (int index = 0; index < 60; ++index) {
        // Every seventh id a number, every fifth code without an owner.
        const boost::json::value id =
            index % 7 == 0 ? boost::json::value(index) : boost::json::value("c" + std::to_string(index));
        const boost::json::value owner =
            index % 5 == 0 ? boost::json::value(nullptr) : boost::json::value(std::to_string(index % 4));
        code_rows.push_back(boost::json::object{{"id", id}, {"userId", owner}, {"code", std::to_string(1000 + index)}});
    }
    const std::vector<std::vector<int>> steps = {{}, {3}, {3, 8, 21}, {14}, {40, 41}};
    std::vector<Rows> tables;
    std::vector<GroupedRecords> generations;
    // The generation whose views are shared, and the codes with views of their own since.
    std::size_t base = 0;
    std::vector<bool> own(code_rows.size(), false);
    for (std::size_t step = 0; step < steps.size(); ++step) {
        for (const int row : steps[step]) {
            code_rows[row].as_object()["code"] = std::to_string(5000 + row * 10 + static_cast<int>(step));
            own[row] = true;
        }
        boost::system::error_code ec;
        const std::string body = R"({"result":)" + boost::json::serialize(code_rows) + "}";
        // The fourth step's rows are not read against the last ones.
        tables.push_back(tables.empty() || step == 3 ? shared_rows(code_rows)
                                                     : read_model_answer(body, {}, ec, tables.back()).rows);
        ASSERT_FALSE(ec);
        GroupedEntries grouped =
            prepare_user_codes(*tables.back(), generations.empty() ? nullptr : generations.back().get());
        grouped.hold_rows(tables.back());
        generations.push_back(std::make_shared<const GroupedEntries>(std::move(grouped)));
        const GroupedEntries& now = *generations.back();
        EXPECT_EQ(ordered(now.to_json()), ordered(prepare_user_codes(*tables.back()).to_json())) << step;
        if (step == 0) continue;
        ASSERT_EQ(now.regrouped_from(), generations[step - 1].get()) << step;
        // Views stand in row order, but for the codes without an owner.
        std::size_t view = 0;
        for (std::size_t row = 0; row < code_rows.size(); ++row) {
            if (row % 5 == 0) continue;
            const bool changed = std::find(steps[step].begin(), steps[step].end(), static_cast<int>(row)) !=
                                 steps[step].end();
            EXPECT_EQ(now.view_changed(view), changed) << step << " " << row;
            const RecordEntry shared = generations[base]->view_entry(view);
            EXPECT_EQ(now.view_entry(view) == shared, step != 3 && !own[row]) << step << " " << row;
            ++view;
        }
        EXPECT_EQ(view, now.view_count());
        if (step == 3) {
            base = step;
            own.assign(own.size(), false);
        }
    }
    const GroupedRecords last = generations.back();
    const Rows last_rows = tables.back();
    generations.clear();
    tables.clear();
    const GroupedEntries made = prepare_user_codes(*last_rows);
    EXPECT_EQ(ordered(last->to_json()), ordered(made.to_json()));
    for (const std::string_view owner : {"0", "1", "2", "3"}) {
        EXPECT_EQ(last->group(owner).size(), made.group(owner).size()) << owner;
        EXPECT_FALSE(last->group(owner).empty()) << owner;
    }
}

}  // namespace
}  // namespace quarnsync
