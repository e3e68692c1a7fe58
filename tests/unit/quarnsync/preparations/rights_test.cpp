#include "quarnsync/preparations/accesspoint_rights.hpp"
#include "quarnsync/preparations/rights.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/server/model_reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/system/error_code.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;
using namespace testing_fixtures;
using namespace std::string_literals;

// Holds the input common to the tests. Members are initialised in the order of their declaration,
// and users_groups is built from people and no_relations, so it has to stay below both.
class PrepareRights : public testing::Test {
protected:
    // The users and groups of `people`, shared as the rights keep them.
    SharedUsersGroups shared_users_groups(const RowTable& people) const {
        // The result keeps views of the rows in `people`, so the table passed in must outlive it;
        // the tests therefore give their tables a name.
        return std::make_shared<const UsersGroups>(prepare_users_groups(people, no_relations));
    }

    // Point 10 leads to access point 1, while 11 exists without one; 99 in the tests below is not
    // there at all.
    const Records authpoints = std::make_shared<const RecordMap>(object(R"({
        "10":{"id":"10","accessPointId":"1"},
        "11":{"id":"11"}})"));
    // User 6 has no label, which does no harm until a right names that user.
    const RowTable people = rows(R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff"},
                                        {"id":"6","class":1}])");
    const RowTable no_relations = rows("[]");
    const SharedUsersGroups users_groups = shared_users_groups(people);
};

TEST_F(PrepareRights, UserRightNamesTheUserAndThePersonalGroup) {
    // The row table is a temporary that lives until the end of this statement. Calling to_json()
    // within it copies the values out while the views are still valid.
    const RecordMap prepared = prepare_rights(
        rows(R"([{"id":"r1","userId":"5","authorizationPointId":"10","timeProfileId":"0"}])"), authpoints,
        users_groups).to_json();
    // The added fields follow those of the row. No real group has the id 5, so the user's personal
    // group takes the id and the name of the user.
    EXPECT_EQ(ordered(prepared), ordered(R"({"r1":{"id":"r1","userId":"5","authorizationPointId":"10",
        "timeProfileId":"0","accessPointId":"1","userName":"Ann","groupId":"5","groupName":"Ann"}})"));
}

TEST_F(PrepareRights, GroupRightLosesUserIdAndNamesTheGroup) {
    const RecordMap prepared = prepare_rights(
        rows(R"([{"id":"r1","userId":"G","authorizationPointId":"10","timeProfileId":"0","validTo":null}])"),
        authpoints, users_groups).to_json();
    EXPECT_EQ(ordered(prepared), ordered(R"({"r1":{"id":"r1","authorizationPointId":"10","timeProfileId":"0",
        "validTo":null,"accessPointId":"1","groupId":"G","groupName":"Staff"}})"));
}

TEST_F(PrepareRights, RightsOfUnknownOwnersAreDroppedAndUnknownAuthpointsGiveNull) {
    // r1 to r3 have no known owner and are dropped. r3 lacks its authorization point as well and
    // does not fail, so the owner is looked up first. r4 to r6 are kept without an access point:
    // the point is unknown, has no access point, or is null.
    const auto rights = rows(R"([
        {"id":"r1","userId":"nobody","authorizationPointId":"10"},
        {"id":"r2","authorizationPointId":"10"},
        {"id":"r3","userId":null},
        {"id":"r4","userId":"5","authorizationPointId":"99"},
        {"id":"r5","userId":"5","authorizationPointId":"11"},
        {"id":"r6","userId":"5","authorizationPointId":null}])");
    const auto before = rights.to_json();
    const RecordMap prepared = prepare_rights(rights, authpoints, users_groups).to_json();
    EXPECT_EQ(keys(prepared), (std::vector<std::string>{"r4", "r5", "r6"}));
    for (const auto& entry : prepared) {
        EXPECT_TRUE(entry.value().as_object().at("accessPointId").is_null()) << entry.key();
    }
    EXPECT_EQ(rights.to_json(), before);
}

TEST_F(PrepareRights, KeptRightsNeedAuthpointAndNamedOwnersALabel) {
    // The owner is known here, so the right is kept and the missing field becomes an error, unlike
    // r3 in the test above.
    EXPECT_EQ(failure_text<DataError>([&] {
                  prepare_rights(rows(R"([{"id":"r1","userId":"5"}])"), authpoints, users_groups);
              }),
              "Rights row 'r1': missing field 'authorizationPointId'");
    // The label is missing in the owner's row, so the text names that table and row and not the
    // right.
    EXPECT_EQ(failure_text<DataError>([&] {
                  prepare_rights(rows(R"([{"id":"r1","userId":"6","authorizationPointId":"10"}])"), authpoints,
                                 users_groups);
              }),
              "UsersGroups row '6': missing field 'label'");
    EXPECT_EQ(failure_text<DataError>([&] {
                  prepare_rights(rows(R"([{"userId":"5","authorizationPointId":"10"}])"), authpoints, users_groups);
              }),
              "Rights: missing field 'id'");
}

// Every row is read before any right fails for what it lacks, and then the
// first right in the order of the rights fails: a later row of the same id
// takes the place of an earlier one, failing or not.
TEST_F(PrepareRights, TheFirstRowToFailIsReportedAsTheRowsStandAtTheEnd) {
    struct Case {
        const char* rows;
        const char* failure;  // empty: the rights are prepared
    };
    const Case cases[] = {
        {R"([{"id":"r1","userId":"5"},{"id":true,"userId":"5","authorizationPointId":"10"}])",
         "Rights: field 'id' is not an identifier: true"},
        {R"([{"id":"r1","userId":"6","authorizationPointId":"10"},{"userId":"5","authorizationPointId":"10"}])",
         "Rights: missing field 'id'"},
        {R"([{"id":"r1","userId":"5"},{"id":"r1","userId":"5","authorizationPointId":"10"}])", ""},
        {R"([{"id":"r1","userId":"6","authorizationPointId":"10"},
             {"id":"r1","userId":"G","authorizationPointId":"10"}])",
         ""},
        {R"([{"id":"r1","userId":"5","authorizationPointId":"10"},{"id":"r2","userId":"5"},
             {"id":"r1","userId":"6","authorizationPointId":"10"}])",
         "UsersGroups row '6': missing field 'label'"},
        {R"([{"id":"r2","userId":"6","authorizationPointId":"10"},{"id":"r1","userId":"5"}])",
         "UsersGroups row '6': missing field 'label'"},
        {R"([{"id":"r1","userId":"G"},{"id":"r2","userId":"6","authorizationPointId":"10"}])",
         "Rights row 'r1': missing field 'authorizationPointId'"},
    };
    for (const Case& each : cases) {
        const RowTable rights = rows(each.rows);
        if (*each.failure == '\0') {
            EXPECT_NO_THROW(prepare_rights(rights, authpoints, users_groups)) << each.rows;
        } else {
            EXPECT_EQ(failure_text<DataError>([&] { prepare_rights(rights, authpoints, users_groups); }),
                      each.failure)
                << each.rows;
        }
    }
    // The right that stays is the later row's, and the earlier row shows none.
    const RowTable replacing = rows(cases[3].rows);
    const PreparedRights prepared = prepare_rights(replacing, authpoints, users_groups);
    EXPECT_EQ(ordered(prepared.to_json()), ordered(R"({"r1":{"id":"r1","authorizationPointId":"10",
        "accessPointId":"1","groupId":"G","groupName":"Staff"}})"));
    EXPECT_EQ(prepared.right_of_row(0), PreparedRights::no_right);
    EXPECT_EQ(prepared.right_of_row(1), 0u);
}

// Rights are views of their rows: what the preparation sets must read
// exactly as if it had been written into a copy of the row.
TEST_F(PrepareRights, FieldsTheRowAlreadyHasAreReplacedInTheirPlace) {
    const RecordMap prepared = prepare_rights(rows(R"([
        {"id":"r1","userName":"old","userId":"5","groupName":"old","authorizationPointId":"10","accessPointId":"x"}])"),
                                              authpoints, users_groups).to_json();
    // userName, groupName and accessPointId stay where the row had them, and their old values are
    // gone. groupId is new to this row and goes to the end.
    EXPECT_EQ(ordered(prepared), ordered(R"({"r1":{"id":"r1","userName":"Ann","userId":"5","groupName":"Ann",
        "authorizationPointId":"10","accessPointId":"1","groupId":"5"}})"));
}

TEST_F(PrepareRights, NumericIdsBecomeTextKeysAndALaterRowWithTheSameIdTakesTheEarlierPlace) {
    const RowTable numeric_people = rows(R"([{"id":5,"class":1,"label":"Ann"}])");
    const SharedUsersGroups numeric_users = shared_users_groups(numeric_people);
    // The ids 1 and "1" give the same key. The third row replaces the first but keeps its place
    // before "2", and nothing of the first row remains: the time profile is "b" and the access
    // point null.
    const RecordMap prepared = prepare_rights(rows(R"([
        {"id":1,"userId":5,"authorizationPointId":"10","timeProfileId":"a"},
        {"id":2,"userId":5,"authorizationPointId":"10"},
        {"id":"1","userId":5,"authorizationPointId":"11","timeProfileId":"b"}])"),
                                              authpoints, numeric_users).to_json();
    // Only the key and groupId become text; the id and userId fields keep the type they had in the
    // row.
    EXPECT_EQ(ordered(prepared), ordered(R"({
        "1":{"id":"1","userId":5,"authorizationPointId":"11","timeProfileId":"b","accessPointId":null,
             "userName":"Ann","groupId":"5","groupName":"Ann"},
        "2":{"id":2,"userId":5,"authorizationPointId":"10","accessPointId":"1",
             "userName":"Ann","groupId":"5","groupName":"Ann"}})"));
}

TEST_F(PrepareRights, AUserWhoseIdIsARealGroupsGetsThatGroupsName) {
    // The id 7 belongs to a user and to a group. The right counts as the user's, so userId and
    // userName stay, but groupName comes from the real group and not from a personal group called
    // Ann.
    const RowTable shared_id = rows(R"([{"id":"7","class":1,"label":"Ann"},{"id":"7","class":2,"label":"Seven"}])");
    const SharedUsersGroups with_group = shared_users_groups(shared_id);
    const RecordMap prepared =
        prepare_rights(rows(R"([{"id":"r1","userId":"7","authorizationPointId":"10"}])"), authpoints, with_group)
            .to_json();
    EXPECT_EQ(ordered(prepared), ordered(R"({"r1":{"id":"r1","userId":"7","authorizationPointId":"10",
        "accessPointId":"1","userName":"Ann","groupId":"7","groupName":"Seven"}})"));
}

TEST_F(PrepareRights, EachRightKnowsItsOwnerAmongTheUsersAndGroupsItWasPreparedWith) {
    using Kind = PreparedRights::Owner::Kind;
    const RowTable two_of_each = rows(R"([{"id":"5","class":1,"label":"Ann"},{"id":"7","class":1,"label":"Cid"},
                                              {"id":"G","class":2,"label":"Staff"},{"id":"H","class":2,"label":"Hall"}])");
    const SharedUsersGroups owners = shared_users_groups(two_of_each);
    const RowTable rights = rows(R"([
        {"id":"r1","userId":"7","authorizationPointId":"10"},
        {"id":"r2","userId":"H","authorizationPointId":"10"},
        {"id":"r3","userId":"5","authorizationPointId":"11"}])");
    const PreparedRights prepared = prepare_rights(rights, authpoints, owners);
    EXPECT_EQ(prepared.users_groups(), owners.get());
    const struct {
        Kind kind;
        std::size_t position;
    } expected[] = {{Kind::user, 1}, {Kind::group, 1}, {Kind::user, 0}};
    ASSERT_EQ(prepared.size(), std::size(expected));
    for (std::size_t index = 0; index < prepared.size(); ++index) {
        const PreparedRights::Right& right = prepared.right(index);
        EXPECT_EQ(right.owner.kind, expected[index].kind) << index;
        EXPECT_EQ(right.owner.position, expected[index].position) << index;
    }
}

// Rights prepared again with the last ones at hand (which read only the names
// when the owners stayed put) are the rights prepared from the rows.
TEST_F(PrepareRights, PreparedAgainAfterAChangeOfUsersAsFromTheRows) {
    const Rows rights = shared_rows((R"([
        {"id":"r1","userId":"5","authorizationPointId":"10","timeProfileId":"0"},
        {"id":3,"userId":"G","authorizationPointId":"11"},
        {"id":"r4","userId":"5","authorizationPointId":"99"},
        {"id":"r5","userId":"6","authorizationPointId":"10"},
        {"id":"r6","userId":"8","authorizationPointId":"10"}])"));
    // Users and groups that keep the rows they are views of.
    const auto owners_of = [this](const char* people) {
        const Rows rows_of_people = shared_rows((people));
        UsersGroups prepared = prepare_users_groups(*rows_of_people, no_relations);
        prepared.hold_rows(rows_of_people);
        return SharedUsersGroups(std::make_shared<const UsersGroups>(std::move(prepared)));
    };
    PreparedRights last = prepare_rights(*rights, authpoints, owners_of(R"([{"id":"5","class":1,"label":"Ann"},
        {"id":"G","class":2,"label":"Staff"},{"id":"6","class":1,"label":"Bo"}])"));
    last.hold_rows(rights);
    // `carried`: read again for the names, every right at its place.
    struct Case {
        const char* name;
        const char* people;
        bool carried;
    };
    const Case cases[] = {
        {"renamed user and group", R"([{"id":"5","class":1,"label":"Anna"},{"id":"G","class":2,"label":"Crew"},
                                       {"id":"6","class":1,"label":"Bo","mail":"b@x"}])", true},
        {"label gone", R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff"},{"id":"6","class":1}])",
         true},
        {"user added", R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff"},
                           {"id":"6","class":1,"label":"Bo"},{"id":"7","class":1,"label":"Cy"}])", true},
        {"user added whom a right left out names", R"([{"id":"5","class":1,"label":"Ann"},
                           {"id":"G","class":2,"label":"Staff"},{"id":"6","class":1,"label":"Bo"},
                           {"id":"8","class":1,"label":"Di"}])", false},
        {"user added under the id of a group", R"([{"id":"5","class":1,"label":"Ann"},
                           {"id":"G","class":2,"label":"Staff"},{"id":"6","class":1,"label":"Bo"},
                           {"id":"G","class":1,"label":"Gus"}])", false},
        {"group added", R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff"},
                           {"id":"6","class":1,"label":"Bo"},{"id":"H","class":2,"label":"Other"}])", false},
        {"group became a user", R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":1,"label":"Staff"},
                                    {"id":"6","class":1,"label":"Bo"}])", false},
    };
    const auto outcome = [&](const SharedUsersGroups& owners, const PreparedRights* previous) -> std::string {
        try {
            return json::serialize(prepare_rights(*rights, authpoints, owners, previous).to_json());
        } catch (const DataError& failure) {
            return failure.what();
        }
    };
    for (const Case& c : cases) {
        const SharedUsersGroups owners = owners_of(c.people);
        EXPECT_EQ(outcome(owners, &last), outcome(owners, nullptr)) << c.name;
        try {
            EXPECT_EQ(prepare_rights(*rights, authpoints, owners, &last).carried_from() == &last, c.carried) << c.name;
        } catch (const DataError&) {
            // Failed as from the rows, above.
        }
    }
}

// Rights renamed again and again, each time from the rights before them as
// the stream keeps them (shared), with users and groups renamed from the
// last ones, are the rights prepared from the rows. Only the rights whose
// owners were renamed since the first get views of their own; the others
// stay the very views of the first. Rows changed in place after the renames
// give rights of their own that read alike when every earlier generation is
// gone.
TEST_F(PrepareRights, RenamedAgainAndAgainAsFromTheRowsSharingTheViewsOfOwnersNotRenamed) {
    // The first six rights, then more of a user never renamed ("7"), so that
    // the renamed ones stay few enough to be worth sharing the others.
    json::array right_rows = json::parse(R"([
        {"id":"r1","userId":"5","authorizationPointId":"10","timeProfileId":"0"},
        {"id":3,"userId":"G","authorizationPointId":"11"},
        {"id":"r4","userId":"5","authorizationPointId":"99"},
        {"id":"r5","userId":"6","authorizationPointId":"10"},
        {"id":"r6","userId":"H","authorizationPointId":"10"},
        {"id":"r7","userId":"H2","authorizationPointId":"10"}])").as_array();
    constexpr std::size_t shown = 6;
    for (int more = 0; more < 14; ++more) {
        right_rows.push_back(json::object{{"id", "x" + std::to_string(more)}, {"userId", "7"},
                                          {"authorizationPointId", "10"}});
    }
    const Rows rights = shared_rows(right_rows);
    const auto with_seven = [](const char* people) {
        json::array all = json::parse(people).as_array();
        all.push_back(json::object{{"id", "7"}, {"class", 1}, {"label", "Cy"}});
        return shared_rows(all);
    };
    const Rows relations = shared_rows("[]");
    struct Step {
        const char* name;
        const char* people;
        // By right, in order: whether its view is still the first generation's.
        std::vector<bool> first_views;
    };
    // "H2" is both a user and a real group: the user's rights name that group.
    const Step steps[] = {
        {"first", R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff"},
                     {"id":"6","class":1,"label":"Bo"},{"id":"H","class":2,"label":"Hall"},
                     {"id":"H2","class":1,"label":"Hugh"},{"id":"H2","class":2,"label":"Hands"}])",
         {true, true, true, true, true, true}},
        {"user renamed", R"([{"id":"5","class":1,"label":"Anna"},{"id":"G","class":2,"label":"Staff"},
                            {"id":"6","class":1,"label":"Bo"},{"id":"H","class":2,"label":"Hall"},
                            {"id":"H2","class":1,"label":"Hugh"},{"id":"H2","class":2,"label":"Hands"}])",
         {false, true, false, true, true, true}},
        {"group renamed", R"([{"id":"5","class":1,"label":"Anna"},{"id":"G","class":2,"label":"Crew"},
                             {"id":"6","class":1,"label":"Bo"},{"id":"H","class":2,"label":"Hall"},
                             {"id":"H2","class":1,"label":"Hugh"},{"id":"H2","class":2,"label":"Hands"}])",
         {false, false, false, true, true, true}},
        {"renamed back, another row changed elsewhere",
         R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Crew"},
             {"id":"6","class":1,"label":"Bo","mail":"b@x"},{"id":"H","class":2,"label":"Hall"},
             {"id":"H2","class":1,"label":"Hugh"},{"id":"H2","class":2,"label":"Hands"}])",
         {false, false, false, false, true, true}},
        {"the group of a user's id renamed", R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Crew"},
                             {"id":"6","class":1,"label":"Bo","mail":"b@x"},{"id":"H","class":2,"label":"Hall"},
                             {"id":"H2","class":1,"label":"Hugh"},{"id":"H2","class":2,"label":"Hats"}])",
         {false, false, false, false, true, false}},
    };
    std::vector<SharedUsersGroups> owners;
    std::vector<std::shared_ptr<const PreparedRights>> generations;
    for (const Step& step : steps) {
        const Rows people_rows = with_seven(step.people);
        UsersGroups people_now =
            prepare_users_groups(*people_rows, *relations, owners.empty() ? nullptr : owners.back().get());
        people_now.hold_rows(people_rows, relations);
        owners.push_back(std::make_shared<const UsersGroups>(std::move(people_now)));
        PreparedRights prepared = prepare_rights(*rights, authpoints, owners.back(),
                                                 generations.empty() ? nullptr : generations.back().get());
        prepared.hold_rows(rights);
        generations.push_back(std::make_shared<const PreparedRights>(std::move(prepared)));
        const PreparedRights& now = *generations.back();
        EXPECT_EQ(json::serialize(now.to_json()),
                  json::serialize(prepare_rights(*rights, authpoints, owners.back()).to_json()))
            << step.name;
        ASSERT_EQ(now.size(), right_rows.size()) << step.name;
        const PreparedRights& first = *generations.front();
        for (std::size_t position = 0; position < now.size(); ++position) {
            const RowView& view = now.right(position).view;
            const bool first_view = position >= shown || step.first_views[position];
            EXPECT_EQ(&view == &first.right(position).view, first_view) << step.name << position;
            if (generations.size() < 2) continue;
            const PreparedRights& before = *generations[generations.size() - 2];
            // The right at the same place as before, carried from it; after a rename none counts as changed.
            EXPECT_EQ(now.carried_from(), &before) << step.name;
            EXPECT_EQ(view.key, before.right(position).view.key) << step.name << position;
            EXPECT_FALSE(now.right_changed(position)) << step.name << position;
        }
    }

    // A label lost in a rename fails as the preparation from the rows fails.
    const Rows lost_rows = with_seven(R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Crew"},
        {"id":"6","class":1,"mail":"b@x"},{"id":"H","class":2},
        {"id":"H2","class":1,"label":"Hugh"},{"id":"H2","class":2,"label":"Hats"}])");
    UsersGroups lost = prepare_users_groups(*lost_rows, *relations, owners.back().get());
    lost.hold_rows(lost_rows, relations);
    const SharedUsersGroups lost_owners = std::make_shared<const UsersGroups>(std::move(lost));
    const auto failure = [&](const PreparedRights* previous) {
        try {
            prepare_rights(*rights, authpoints, lost_owners, previous);
        } catch (const DataError& error) {
            return std::string(error.what());
        }
        return std::string("no failure");
    };
    EXPECT_EQ(failure(generations.back().get()), failure(nullptr));

    // Rows changed in place after the renames: every name is put in anew.
    json::array changed_rows = right_rows;
    changed_rows[0].as_object()["validTo"] = "x";
    const Rows changed = shared_rows(changed_rows);
    PreparedRights in_place = prepare_rights(*changed, authpoints, owners.back(), generations.back().get());
    EXPECT_EQ(in_place.carried_from(), generations.back().get());
    const SharedUsersGroups last_owners = owners.back();
    generations.clear();
    owners.clear();
    EXPECT_EQ(json::serialize(in_place.to_json()),
              json::serialize(prepare_rights(*changed, authpoints, last_owners).to_json()));
}

// Rights prepared again from rows changed in place, with the last ones at
// hand, are the rights prepared from the rows; only rows written otherwise
// count as changed.
TEST_F(PrepareRights, PreparedAgainFromRowsChangedInPlaceAsFromTheRows) {
    const std::vector<std::string> first_rows = {
        R"({"id":"r1","userId":"5","authorizationPointId":"10","timeProfileId":"0","validTo":null})",
        R"({"id":3,"userId":"G","authorizationPointId":"11","timeProfileId":"0"})",
        R"({"id":"r1","userId":"5","authorizationPointId":"10","timeProfileId":"0","validTo":"x"})",
        R"({"id":"r6","userId":"nobody","authorizationPointId":"10","timeProfileId":"0"})",
        R"({"id":"r5","userId":"5","authorizationPointId":"99"})"};
    // The rows with row `place` replaced by `row` (left out when empty).
    const auto rows_with = [&](std::size_t place, const std::string& row) {
        json::array changed;
        for (std::size_t index = 0; index < first_rows.size(); ++index) {
            const std::string& text = index == place ? row : first_rows[index];
            if (!text.empty()) changed.push_back(json::parse(text));
        }
        return changed;
    };
    const Rows first = shared_rows(rows_with(first_rows.size(), ""));
    PreparedRights last = prepare_rights(*first, authpoints, users_groups);
    last.hold_rows(first);
    struct Case {
        const char* name;
        std::size_t place;
        std::string row;
        bool carried;
        std::size_t changed;  // kept rights whose rows changed
    };
    const Case cases[] = {
        {"valid for another time", 2,
         R"({"id":"r1","userId":"5","authorizationPointId":"10","timeProfileId":"0","validTo":"z"})", true, 1},
        {"a dropped right changed", 3,
         R"({"id":"r6","userId":"nobody","authorizationPointId":"10","timeProfileId":"0","note":1})", true, 0},
        {"fields reordered", 4, R"({"authorizationPointId":"99","userId":"5","id":"r5"})", true, 1},
        {"another time profile", 1, R"({"id":3,"userId":"G","authorizationPointId":"11","timeProfileId":"1"})",
         false, 0},
        {"another owner", 3, R"({"id":"r6","userId":"5","authorizationPointId":"10","timeProfileId":"0"})", false, 0},
        {"row gone", 4, "", false, 0},
    };
    for (const Case& c : cases) {
        const RowTable again_rows = rows(rows_with(c.place, c.row));
        const PreparedRights again = prepare_rights(again_rows, authpoints, users_groups, &last);
        EXPECT_EQ(json::serialize(again.to_json()),
                  json::serialize(prepare_rights(again_rows, authpoints, users_groups).to_json()))
            << c.name;
        EXPECT_EQ(again.carried_from() == &last, c.carried) << c.name;
        if (!c.carried) continue;
        ASSERT_EQ(again.size(), last.size()) << c.name;
        std::size_t changed = 0;
        for (std::size_t position = 0; position < last.size(); ++position) {
            EXPECT_EQ(again.right(position).view.key, last.right(position).view.key) << c.name;
            if (again.right_changed(position)) ++changed;
        }
        EXPECT_EQ(changed, c.changed) << c.name;
        EXPECT_EQ(again.changed_rights().size(), c.changed) << c.name;
    }
}

// Rights prepared again and again from the shared ones before them, with
// rows changed in place (read against the last rows, or not) and owners
// renamed between, are the rights prepared from the rows. Only the rights
// whose rows changed or whose owners were renamed get views of their own;
// the others stay the very views of the first generation, or of the one
// whose rows were not read against the last ones: that one copies every
// view, so as not to keep the rows before alive beside its own. The last
// rights read alike once every generation but theirs is gone.
// Rights seen through rows read alike show the values of those rows, not of
// the rows before, which may be gone (a sanitizer build tells a view left
// pointing into them).
TEST_F(PrepareRights, RightsSeenThroughRowsChangedInPlaceOutliveTheRowsBefore) {
    const RowTable again_rows = rows(R"([
        {"id":"r1","userId":"5","authorizationPointId":"10","timeProfileId":"7","validTo":"x"},
        {"id":"r2","userId":"G","authorizationPointId":"11","timeProfileId":"8"}])");
    std::optional<PreparedRights> again;
    {
        const Rows first = shared_rows(R"([
            {"id":"r1","userId":"5","authorizationPointId":"10","timeProfileId":"7","validTo":null},
            {"id":"r2","userId":"G","authorizationPointId":"11","timeProfileId":"8"}])");
        PreparedRights last = prepare_rights(*first, authpoints, users_groups);
        last.hold_rows(first);
        again.emplace(prepare_rights(again_rows, authpoints, users_groups, &last));
        ASSERT_EQ(again->carried_from(), &last);
    }
    EXPECT_EQ(json::serialize(again->to_json()),
              json::serialize(prepare_rights(again_rows, authpoints, users_groups).to_json()));
}

TEST_F(PrepareRights, ChangedInPlaceAgainAndAgainAsFromTheRowsSharingTheViewsOfRightsNotChanged) {
    json::array right_rows;
    // A hundred rights, a tenth of them the user's who is renamed: few
    // enough views of their own to be worth sharing the others.
    for (int index = 0; index < 100; ++index) {
        right_rows.push_back(json::object{{"id", "r" + std::to_string(index)},
                                          {"userId", index % 10 == 0 ? "G" : index % 10 == 1 ? "5" : "6"},
                                          {"authorizationPointId", index % 2 == 0 ? "10" : "11"},
                                          {"timeProfileId", "0"},
                                          {"validTo", nullptr}});
    }
    const Rows relations = shared_rows("[]");
    const auto people_named = [](const char* user_label) {
        json::array people = json::parse(R"([{"id":"G","class":2,"label":"Staff"},{"id":"6","class":1,"label":"Bo"}])")
                                 .as_array();
        people.push_back(json::object{{"id", "5"}, {"class", 1}, {"label", user_label}});
        return shared_rows(people);
    };
    struct Step {
        const char* name;
        // The rows whose "validTo" changes, or the user's new label.
        std::vector<int> changed_rows;
        const char* user_label;
        bool read_against_last;
    };
    const Step steps[] = {
        {"first", {}, "Ann", true},
        {"one right changed", {4}, "Ann", true},
        {"two more, one again", {4, 9, 30}, "Ann", true},
        {"a right changed, not read against the last rows", {12}, "Ann", false},
        {"the user renamed", {}, "Anna", true},
        {"a right of the renamed user changed", {1}, "Anna", true},
    };
    std::vector<Rows> people;
    std::vector<SharedUsersGroups> owners;
    std::vector<Rows> tables;
    std::vector<std::shared_ptr<const PreparedRights>> generations;
    // The generation whose views are shared, and the rights with views of their own since.
    std::size_t base = 0;
    std::vector<bool> own(right_rows.size(), false);
    std::string label;
    int round = 0;
    for (const Step& step : steps) {
        for (const int row : step.changed_rows) {
            right_rows[row].as_object()["validTo"] = "2030-01-" + std::to_string(10 + ++round);
            own[row] = true;
        }
        boost::system::error_code ec;
        const std::string body = R"({"result":)" + json::serialize(right_rows) + "}";
        tables.push_back(tables.empty() || !step.read_against_last
                             ? shared_rows(right_rows)
                             : read_model_answer(body, {}, ec, tables.back()).rows);
        ASSERT_FALSE(ec) << step.name;
        if (owners.empty() || label != step.user_label) {
            const Rows people_now = people_named(step.user_label);
            UsersGroups prepared_people =
                prepare_users_groups(*people_now, *relations, owners.empty() ? nullptr : owners.back().get());
            prepared_people.hold_rows(people_now, relations);
            owners.push_back(std::make_shared<const UsersGroups>(std::move(prepared_people)));
            people.push_back(people_now);
            // The user's rights (every tenth from the second) read the new name.
            if (!label.empty()) {
                for (std::size_t row = 1; row < own.size(); row += 10) own[row] = true;
            }
            label = step.user_label;
        }
        PreparedRights prepared = prepare_rights(*tables.back(), authpoints, owners.back(),
                                                 generations.empty() ? nullptr : generations.back().get());
        prepared.hold_rows(tables.back());
        generations.push_back(std::make_shared<const PreparedRights>(std::move(prepared)));
        const PreparedRights& now = *generations.back();
        EXPECT_EQ(json::serialize(now.to_json()),
                  json::serialize(prepare_rights(*tables.back(), authpoints, owners.back()).to_json()))
            << step.name;
        ASSERT_EQ(now.size(), right_rows.size()) << step.name;
        if (generations.size() < 2) continue;
        EXPECT_EQ(now.carried_from(), generations[generations.size() - 2].get()) << step.name;
        for (std::size_t position = 0; position < now.size(); ++position) {
            const bool changed = std::find(step.changed_rows.begin(), step.changed_rows.end(),
                                           static_cast<int>(position)) != step.changed_rows.end();
            EXPECT_EQ(now.right_changed(position), changed) << step.name << position;
            const bool shared = &now.right(position).view == &generations[base]->right(position).view;
            EXPECT_EQ(shared, step.read_against_last && !own[position]) << step.name << position;
        }
        if (!step.read_against_last) {
            base = generations.size() - 1;
            own.assign(own.size(), false);
        }
    }

    // Only the last generation and what it holds are left.
    const std::shared_ptr<const PreparedRights> last = generations.back();
    const Rows last_rows = tables.back();
    const SharedUsersGroups last_owners = owners.back();
    generations.clear();
    tables.clear();
    owners.clear();
    people.clear();
    EXPECT_EQ(json::serialize(last->to_json()),
              json::serialize(prepare_rights(*last_rows, authpoints, last_owners).to_json()));
}

// Rights added, removed or changed otherwise, read against the last rows,
// or users and groups added, removed or moved: the rights and their groups
// by access point are those prepared from the rows, each right knows its
// owner where the users and groups have it, each right found again with its
// row unchanged knows the right it was, and only the others are read, rows
// left out before among them. A repeated id, rows found out of their order
// or a user added under the id of a group prepare the rights from the rows,
// and a row that breaks a rule fails as from the rows.
TEST_F(PrepareRights, RowsAddedOrRemovedReadAgainAsFromTheRows) {
    const Records points = std::make_shared<const RecordMap>(object(R"({
        "10":{"id":"10","accessPointId":"1"},"11":{"id":"11"},
        "12":{"id":"12","accessPointId":"2"},"13":{"id":"13","accessPointId":3},"15":{"id":"15","accessPointId":5}})"));
    const std::string r2 = R"({"id":"r2","userId":"G","authorizationPointId":"12"},)";
    const std::string r3 = R"({"id":"r3","userId":"nobody","authorizationPointId":"10"},)";
    const std::string r4 = R"({"id":"r4","userId":"6","authorizationPointId":"13","validTo":null},)";
    const std::string first = R"([{"id":"r1","userId":"5","authorizationPointId":"10","timeProfileId":"0"},)" + r2 +
                              r3 + r4 + R"({"id":"r5","userId":"5","authorizationPointId":"12","timeProfileId":"1"},)" +
                              R"({"id":"r6","userId":"G","authorizationPointId":"11"},)" +
                              R"({"id":"r9","userId":"6","authorizationPointId":"10"}])";
    boost::system::error_code ec;
    const auto read = [&ec](const std::string& text, Rows last) { return read_against(text, std::move(last), ec); };
    const auto owners_of = [this](const char* text) {
        const Rows people_rows = shared_rows(text);
        UsersGroups prepared = prepare_users_groups(*people_rows, no_relations);
        prepared.hold_rows(people_rows);
        return SharedUsersGroups(std::make_shared<const UsersGroups>(std::move(prepared)));
    };
    const char* const people_text = R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff"},
                                        {"id":"6","class":1,"label":"Bo"}])";
    const SharedUsersGroups owners = owners_of(people_text);
    const SharedUsersGroups more_owners = owners_of(R"([{"id":"5","class":1,"label":"Ann"},
        {"id":"G","class":2,"label":"Staff"},{"id":"6","class":1,"label":"Bo"},{"id":"nobody","class":1,"label":"No"}])");
    const SharedUsersGroups owners_renamed = owners_of(R"([{"id":"5","class":1,"label":"Anna"},
        {"id":"G","class":2,"label":"Crew"},{"id":"6","class":1,"label":"Bo"}])");
    // The rights prepared with the rows they hold, grouped by access point, as the stream keeps them.
    const auto prepared = [&](const Rows& rights, const SharedUsersGroups& people, const GroupedRights& previous) {
        PreparedRights made = prepare_rights(*rights, points, people, previous ? &previous->rights() : nullptr);
        made.hold_rows(rights);
        return std::make_shared<const AccesspointRights>(prepare_accesspoint_rights(std::move(made), previous.get()));
    };
    const SharedUsersGroups fewer_owners = owners_of(R"([{"id":"5","class":1,"label":"Ann"},
        {"id":"G","class":2,"label":"Staff"}])");
    const SharedUsersGroups group_added = owners_of(R"([{"id":"H","class":2,"label":"Other"},
        {"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff"},{"id":"6","class":1,"label":"Bo"}])");
    const SharedUsersGroups user_under_group_id = owners_of(R"([{"id":"5","class":1,"label":"Ann"},
        {"id":"G","class":2,"label":"Staff"},{"id":"6","class":1,"label":"Bo"},{"id":"G","class":1,"label":"Gus"}])");
    const Rows first_rows = read(first, nullptr);
    GroupedRights last = prepared(first_rows, owners, nullptr);

    struct Case {
        const char* name;
        std::string rights;
        SharedUsersGroups owners;
        bool read_again;
    };
    const auto with = [&first](std::string_view old_row, std::string_view new_row) {
        std::string text = first;
        return text.replace(text.find(old_row), old_row.size(), new_row);
    };
    const Case cases[] = {
        {"a right added at the end",
         with("\"10\"}]", R"("10"},{"id":"r7","userId":"6","authorizationPointId":"12"}])"), owners, true},
        {"the first right of an access point removed",
         with(R"({"id":"r1","userId":"5","authorizationPointId":"10","timeProfileId":"0"},)", ""), owners, true},
        {"a right added between", with(r2, r2 + R"({"id":"r7","userId":"G","authorizationPointId":"13"},)"), owners,
         true},
        {"a right removed", with(r2, ""), owners, true},
        {"the first right of an access point removed, and one for a new one added",
         with(r4, R"({"id":"r8","userId":"5","authorizationPointId":"14"},)"), owners, true},
        {"a right given to another owner, and another valid for another time",
         with(R"("userId":"6","authorizationPointId":"13","validTo":null)",
              R"("userId":"G","authorizationPointId":"13","validTo":"x")"), owners, true},
        {"a right for an access point no right had, named by a number",
         with(r2, r2 + R"({"id":"r7","userId":"6","authorizationPointId":"15"},)"), owners, true},
        {"a right moved to another access point", with(R"("userId":"G","authorizationPointId":"12")",
                                                      R"("userId":"G","authorizationPointId":"10")"), owners, true},
        {"a user added, whom a right added and one left out before name",
         with(r2, r2 + R"({"id":"r7","userId":"nobody","authorizationPointId":"13"},)"), more_owners, true},
        {"owners renamed, and a right removed", with(r4, ""), owners_renamed, true},
        {"a user removed, whose rights are left out", first, fewer_owners, true},
        {"a user removed, and a right added", with(r2, r2 + R"({"id":"r7","userId":"5","authorizationPointId":"13"},)"),
         fewer_owners, true},
        {"a user removed, and another that rights name has no name", first,
         owners_of(R"([{"id":"5","class":1},{"id":"G","class":2,"label":"Staff"}])"), true},
        {"a user removed, and another without a name whose rights name a group of its id", first,
         owners_of(R"([{"id":"5","class":1},{"id":"5","class":2,"label":"Five"},{"id":"G","class":2,"label":"Staff"}])"),
         true},
        {"a user removed, and a group that rights name has no name", first,
         owners_of(R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2}])"), true},
        {"a group added before the others, with a right",
         with(r2, r2 + R"({"id":"r7","userId":"H","authorizationPointId":"12"},)"), group_added, true},
        {"a user added under the id of a group", first, user_under_group_id, false},
        {"an id added twice", with("\"10\"}]", R"("10"},{"id":"r2","userId":"6","authorizationPointId":"12"}])"),
         owners, false},
        {"two rows change places", with(r3 + r4, r4 + r3), owners, false},
        {"a right added without an authorization point",
         with(r2, r2 + R"({"id":"r7","userId":"6"},{"id":"r8","userId":"5","authorizationPointId":"zz"},)"), owners,
         false},
    };
    const auto outcome = [&](const Rows& rights, const SharedUsersGroups& people,
                             const GroupedRights& previous) -> std::string {
        try {
            const GroupedRights grouped = prepared(rights, people, previous);
            return json::serialize(grouped->rights().to_json()) + json::serialize(grouped->to_json());
        } catch (const DataError& failure) {
            return failure.what();
        }
    };
    for (const Case& c : cases) {
        const Rows again_rows = read(c.rights, first_rows);
        ASSERT_FALSE(ec) << c.name;
        EXPECT_EQ(outcome(again_rows, c.owners, last), outcome(again_rows, c.owners, nullptr)) << c.name;
        try {
            const PreparedRights& last_rights = last->rights();
            const GroupedRights grouped = prepared(again_rows, c.owners, last);
            const PreparedRights& again = grouped->rights();
            EXPECT_EQ(again.read_again_from() == &last_rights, c.read_again) << c.name;
            if (again.read_again_from() == nullptr) continue;
            // Each right knows its owner where the users and groups have it.
            const PreparedRights from_rows = prepare_rights(*again_rows, points, c.owners);
            ASSERT_EQ(again.size(), from_rows.size()) << c.name;
            for (std::size_t position = 0; position < again.size(); ++position) {
                EXPECT_EQ(again.right(position).owner.kind, from_rows.right(position).owner.kind) << c.name;
                EXPECT_EQ(again.right(position).owner.position, from_rows.right(position).owner.position) << c.name;
            }
            std::size_t found_again = 0;
            for (std::size_t position = 0; position < again.size(); ++position) {
                const std::uint32_t before = again.right_before(position);
                if (before == PreparedRights::no_right) continue;
                ++found_again;
                EXPECT_EQ(again.right(position).view.key, last_rights.right(before).view.key) << c.name;
            }
            EXPECT_GE(found_again, 3U) << c.name;
        } catch (const DataError&) {
            // Failed as from the rows, above.
        }
    }

    // Read again and again, each generation from the one before, which is
    // then gone: the last rights read as prepared from their rows.
    // The users and groups are renamed in the second step, and named as
    // first in the third.
    Rows rows_now = first_rows;
    GroupedRights now = std::move(last);
    const std::pair<std::string, SharedUsersGroups> steps[] = {
        {R"({"id":"r7","userId":"6","authorizationPointId":"12"},)", owners},
        {R"({"id":"r8","userId":"G","authorizationPointId":"13"},)", owners_renamed},
        {r2, owners_of(people_text)},
        {r4, nullptr}};
    for (auto [step, people] : steps) {
        if (people == nullptr) people = steps[2].second;
        std::string text = json::serialize(rows_now->to_json());
        if (const std::size_t found = text.find(step); found != std::string::npos) {
            text.erase(found, step.size());
        } else {
            text.insert(1, step);
        }
        const Rows next_rows = read(text, rows_now);
        const PreparedRights* const rights_before = &now->rights();
        GroupedRights next = prepared(next_rows, people, now);
        EXPECT_EQ(next->rights().read_again_from(), rights_before) << step;
        now = std::move(next);
        rows_now = next_rows;
    }
    EXPECT_EQ(outcome(rows_now, steps[2].second, now), outcome(rows_now, steps[2].second, nullptr));
}

// Rows read against the last ones and written whole into a table of their
// own, when most rows before are gone, keep no storage of those: the rights
// read again from the last ones read their own rows.
TEST_F(PrepareRights, ReadAgainFromRowsGoneWithMostOfThem) {
    boost::system::error_code ec;
    const auto read = [&ec](const json::array& rights, Rows last) {
        return read_against(json::serialize(rights), std::move(last), ec);
    };
    json::array rights;
    for (int right = 0; right < 200; ++right) {
        rights.push_back(json::object{{"id", "r" + std::to_string(right)},
                                      {"userId", right % 3 == 0 ? "G" : "5"},
                                      {"authorizationPointId", "10"},
                                      {"timeProfileId", std::to_string(right % 7)}});
    }
    Rows rows_before = read(rights, nullptr);
    auto before = std::make_shared<PreparedRights>(prepare_rights(*rows_before, authpoints, users_groups));
    before->hold_rows(rows_before);
    rights.erase(rights.begin() + 20, rights.begin() + 170);
    const Rows rows_now = read(rights, rows_before);
    ASSERT_FALSE(ec);
    ASSERT_FALSE(rows_now->borrows_unchanged_from(*rows_before));
    const PreparedRights now = prepare_rights(*rows_now, authpoints, users_groups, before.get());
    EXPECT_EQ(now.read_again_from(), before.get());
    before.reset();
    rows_before.reset();
    const std::string expected = json::serialize(prepare_rights(*rows_now, authpoints, users_groups).to_json());
    EXPECT_EQ(json::serialize(now.to_json()), expected);
}

TEST_F(PrepareRights, GroupedByAccessPointLeavingOutRightsWithoutOne) {
    // Point 99 is unknown, so r2 has a null access point and belongs to no group.
    const auto rights = rows(R"([
        {"id":"r1","userId":"5","authorizationPointId":"10"},
        {"id":"r2","userId":"5","authorizationPointId":"99"},
        {"id":"r3","userId":"G","authorizationPointId":"10"}])");
    PreparedRights prepared = prepare_rights(rights, authpoints, users_groups);
    // Has to be taken first, because the next line moves `prepared` away.
    const RecordMap flat = prepared.to_json();
    const GroupedRecordMap grouped = prepare_accesspoint_rights(std::move(prepared)).to_json();
    EXPECT_EQ(keys(grouped), (std::vector<std::string>{"1"}));
    // Grouping must leave the rights as they were and in their order; r1 and r3 share access point
    // 1 although one is a user's and the other a group's.
    EXPECT_EQ(ordered(grouped.at("1")), ordered(json::object{{"r1", flat.at("r1")}, {"r3", flat.at("r3")}}));
}

}  // namespace
}  // namespace quarnsync
