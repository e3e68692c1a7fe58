/*
 * Checks how rows of users and groups, joined by relation rows, become users, groups and the
 * sorted member ids of each group. The first tests prepare from the rows alone and compare the
 * JSON, or the text of the failure, with literals. The later ones pass an earlier UsersGroups as
 * third argument, after hold_rows has given it its tables, and expect the same outcome as without
 * it. They also ask renamed_from, relinked_from or extended_from which earlier result was built
 * upon, and compare the groups told changed. A table meant for such a reuse is mostly read against
 * the table before it.
 */
#include "quarnsync/preparations/users_groups.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/server/model_reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/system/error_code.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;
using namespace testing_fixtures;
using testing::HasSubstr;

// Gives a reference into the prepared object, so the caller keeps that object in a variable for as
// long as the group is used. An id that is no group makes at throw, which fails the test.
const json::object& group_of(const json::object& prepared, std::string_view id) {
    return prepared.at("groups").as_object().at(id).as_object();
}

TEST(PrepareUsersGroups, UserWithoutRelationsHasAPersonalGroup) {
    // A user's personal group is the user's record under the same id with both member lists added:
    // no groups, and the user itself as the one member.
    const json::object prepared = prepare_users_groups(rows(R"([{"id":"5","class":1,"label":"Ann"}])"), rows("[]")).to_json();
    EXPECT_EQ(ordered(prepared), ordered(R"({
        "users":{"5":{"id":"5","class":1,"label":"Ann"}},
        "groups":{"5":{"id":"5","class":1,"label":"Ann","groupIds":[],"userIds":["5"]}}})"));
}

// Users and groups are views of their rows: numeric ids stand under their
// text, and a group's member lists take the place of those its row has.
TEST(PrepareUsersGroups, NumericIdsAndListsInTheRowReadAsIfWrittenIntoACopy) {
    // The number 5 and the text "5" are one key, and the later row wins, so the first row's label
    // and its userIds are gone. Group 7 keeps its id as a number, but its member 5 is written as
    // text. Its userIds stay at their place in the row, while groupIds, which the row lacks, come
    // at the end.
    const auto usersgroups = rows(R"([
        {"id":5,"class":1,"label":"Ann","userIds":["x"]},
        {"id":7,"class":2,"userIds":[5],"label":"Staff"},
        {"id":"5","class":1,"label":"Ann again"}])");
    EXPECT_EQ(ordered(prepare_users_groups(usersgroups, rows("[]")).to_json()), ordered(R"({
        "users":{"5":{"id":"5","class":1,"label":"Ann again"}},
        "groups":{"7":{"id":7,"class":2,"userIds":["5"],"label":"Staff","groupIds":[]},
                  "5":{"id":"5","class":1,"label":"Ann again","groupIds":[],"userIds":["5"]}}})"));
}

TEST(PrepareUsersGroups, SplitsByClassWithRealGroupsBeforePersonalGroups) {
    // Class 1 makes a user and class 2 a group, 2.0 counting as 2, while class 3 and a row without
    // a class make neither. The id "2" is both Bob's and a group's: the real group takes the key
    // and Bob gets no personal group, so the groups are A, 2, B and then only Ann's 1.
    const auto usersgroups = rows(R"([
        {"id":"1","class":1,"label":"Ann"},
        {"id":"A","class":2,"label":"Staff"},
        {"id":"x","class":3,"label":"Other"},
        {"id":"y","label":"No class"},
        {"id":"2","class":1,"label":"Bob"},
        {"id":"2","class":2,"label":"Group named like Bob"},
        {"id":"B","class":2.0,"label":"Guests"}])");
    const json::object prepared = prepare_users_groups(usersgroups, rows("[]")).to_json();
    EXPECT_EQ(keys(prepared.at("users").as_object()), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(keys(prepared.at("groups").as_object()), (std::vector<std::string>{"A", "2", "B", "1"}));
    EXPECT_EQ(group_of(prepared, "2").at("label"), "Group named like Bob");
    // The member lists belong to the personal group only; the user's own record does not get them.
    EXPECT_FALSE(prepared.at("users").as_object().at("1").as_object().contains("groupIds"));
}

TEST(PrepareUsersGroups, MembershipsResolveTransitivelyInPlainTextOrder) {
    const auto usersgroups = rows(R"([
        {"id":"2","class":1,"label":"Two"},
        {"id":"10","class":1,"label":"Ten"},
        {"id":"A","class":2,"label":"A"},
        {"id":"B","class":2,"label":"B"},
        {"id":"C","class":2,"label":"C"}])");
    // A reaches C both directly through r5 and by way of B through r3, yet C stands once in its
    // list. User 2 comes to A from B, and user 10 from C. As text "10" sorts before "2", which
    // gives ["10","2"].
    const auto relations = rows(R"([
        {"id":"r1","parentId":"A","childId":"B"},
        {"id":"r2","parentId":"B","childId":"2"},
        {"id":"r3","parentId":"B","childId":"C"},
        {"id":"r4","parentId":"C","childId":"10"},
        {"id":"r5","parentId":"A","childId":"C"}])");
    const json::object prepared = prepare_users_groups(usersgroups, relations).to_json();
    EXPECT_EQ(ordered(group_of(prepared, "A")),
              ordered(R"({"id":"A","class":2,"label":"A","groupIds":["B","C"],"userIds":["10","2"]})"));
    EXPECT_EQ(ordered(group_of(prepared, "B")),
              ordered(R"({"id":"B","class":2,"label":"B","groupIds":["C"],"userIds":["10","2"]})"));
    EXPECT_EQ(ordered(group_of(prepared, "C")),
              ordered(R"({"id":"C","class":2,"label":"C","groupIds":[],"userIds":["10"]})"));
}

TEST(PrepareUsersGroups, IdsAlikeInTheirFirstCharactersSortByTheRest) {
    // The three ids share their first eight characters, "member-0", so a comparison that stopped
    // there would find them equal. The next character puts member-0100 last, and the one after it
    // puts member-0010 before member-009, since '1' is less than '9'. The length of an id does not
    // decide.
    const auto usersgroups = rows(R"([
        {"id":"member-0100","class":1,"label":"A"},
        {"id":"member-009","class":1,"label":"B"},
        {"id":"member-0010","class":1,"label":"C"},
        {"id":"G","class":2,"label":"G","userIds":["member-0100","member-009","member-0010"]}])");
    EXPECT_EQ(ordered(prepare_users_groups(usersgroups, rows("[]")).to_json().at("groups").at("G").at("userIds")),
              ordered(R"(["member-0010","member-009","member-0100"])"));
}

TEST(PrepareUsersGroups, RelationsNotConcerningUsersOrGroupsAreIgnored) {
    const auto usersgroups = rows(R"([{"id":"1","class":1,"label":"Ann"},{"id":"A","class":2,"label":"A"}])");
    // The child is looked at first: as ghost is neither a user nor a group, it does not matter
    // that the parent of r1 is unknown and that of r2 absent. A childId of null is passed over as
    // well, whereas a relation with no childId at all fails, as the case RelationWithoutChild
    // shows.
    const auto relations = rows(R"([
        {"id":"r1","parentId":"nowhere","childId":"ghost"},
        {"id":"r2","childId":"ghost"},
        {"id":"r3","parentId":"A","childId":null},
        {"id":"r4","parentId":"A","childId":"1"}])");
    const json::object prepared = prepare_users_groups(usersgroups, relations).to_json();
    EXPECT_EQ(ordered(group_of(prepared, "A").at("userIds")), ordered(R"(["1"])"));
}

TEST(PrepareUsersGroups, UserIdAsParentNamesThePersonalGroup) {
    const auto usersgroups = rows(R"([{"id":"1","class":1,"label":"Ann"},{"id":"2","class":1,"label":"Bob"}])");
    // The parent 1 is a user, so the relation adds to Ann's personal group, which then holds Bob
    // besides Ann herself.
    const json::object prepared = prepare_users_groups(usersgroups, rows(R"([{"id":"r","parentId":"1","childId":"2"}])")).to_json();
    EXPECT_EQ(ordered(group_of(prepared, "1").at("userIds")), ordered(R"(["1","2"])"));
}

TEST(PrepareUsersGroups, MemberListsSentWithAGroupAreKeptAndExtended) {
    // Row A lists both group B and user 7, and the relation gives 7 to B, which A reaches. User 7
    // therefore comes to A by two ways and is listed once.
    const auto usersgroups = rows(R"([
        {"id":"7","class":1,"label":"Seven"},
        {"id":"A","class":2,"label":"A","groupIds":["B"],"userIds":["7"]},
        {"id":"B","class":2,"label":"B"}])");
    const json::object prepared =
        prepare_users_groups(usersgroups, rows(R"([{"id":"r","parentId":"B","childId":"7"}])")).to_json();
    EXPECT_EQ(ordered(group_of(prepared, "A")),
              ordered(R"({"id":"A","class":2,"label":"A","groupIds":["B"],"userIds":["7"]})"));
}

TEST(PrepareUsersGroups, InputsStayUnchanged) {
    const auto usersgroups = rows(R"([{"id":"1","class":1,"label":"Ann"},{"id":"A","class":2,"label":"A"}])");
    const auto relations = rows(R"([{"id":"r","parentId":"A","childId":"1"}])");
    // Copies of both tables as JSON are taken beforehand. The call below also writes the result
    // out, so neither preparing nor writing may change the rows, whose member lists are replaced
    // only in what is written.
    const auto usersgroups_before = usersgroups.to_json();
    const auto relations_before = relations.to_json();
    prepare_users_groups(usersgroups, relations).to_json();
    EXPECT_EQ(usersgroups.to_json(), usersgroups_before);
    EXPECT_EQ(relations.to_json(), relations_before);
}

// One failing input with the exact text expected. The name becomes part of the test's name, so it
// has to be unique among the cases and made only of characters GoogleTest accepts there, which
// excludes spaces.
struct FailureCase {
    std::string name;
    std::string usersgroups;
    std::string relations;
    std::string text;
};

// Carries the parameter only; the cases share no state and need no setup.
class PrepareUsersGroupsFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(PrepareUsersGroupsFailure, NamesTheRowAndField) {
    const auto& param = GetParam();
    // The result is written out inside the checked call, so a failure counts whether it comes from
    // preparing or from writing. For the relations, an empty table is given as "[]".
    EXPECT_EQ(failure_text<DataError>(
                  [&] { prepare_users_groups(rows(param.usersgroups), rows(param.relations)).to_json(); }),
              param.text);
}

// In the cases about a parent the child is a known user or group, because a relation of an unknown
// child is passed over before its parent matters. The path of a cycle begins and ends with the
// same group: A holding B and B holding A gives 'A' > 'B' > 'A', and a group holding itself gives
// 'A' > 'A'.
INSTANTIATE_TEST_SUITE_P(
    Rows, PrepareUsersGroupsFailure,
    testing::Values(
        FailureCase{"UserWithoutId", R"([{"class":1,"label":"Ann"}])", "[]", "UsersGroups: missing field 'id'"},
        FailureCase{"RelationWithoutChild", "[]", R"([{"id":"r1","parentId":"A"}])",
                    "UserGroupRelations row 'r1': missing field 'childId'"},
        FailureCase{"RelationOfUserWithoutParent", R"([{"id":"1","class":1}])", R"([{"id":"r1","childId":"1"}])",
                    "UserGroupRelations row 'r1': missing field 'parentId'"},
        FailureCase{"ParentNotAGroup", R"([{"id":"A","class":2}])",
                    R"([{"id":"r1","parentId":"Z","childId":"A"}])",
                    "UserGroupRelations row 'r1': field 'parentId' names \"Z\", which is not a group"},
        FailureCase{"TwoGroupsContainingEachOther", R"([{"id":"A","class":2},{"id":"B","class":2}])",
                    R"([{"id":"r1","parentId":"A","childId":"B"},{"id":"r2","parentId":"B","childId":"A"}])",
                    "UsersGroups row 'A': group is a member of itself: 'A' > 'B' > 'A'"},
        FailureCase{"GroupContainingItself", R"([{"id":"A","class":2}])",
                    R"([{"id":"r1","parentId":"A","childId":"A"}])",
                    "UsersGroups row 'A': group is a member of itself: 'A' > 'A'"},
        FailureCase{"MemberListNotAList", R"([{"id":"A","class":2,"userIds":"7"}])", "[]",
                    "UsersGroups row 'A': field 'userIds' is not a list: \"7\""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A long chain of nested groups, closed into a cycle at its end: found without recursion.
TEST(PrepareUsersGroups, CycleAtTheEndOfALongChainIsFound) {
    // Deep enough that a search using one stack frame for each level would risk running out of
    // stack.
    constexpr int length = 200'000;
    json::array usersgroups;
    json::array relations;
    for (int index = 0; index < length; ++index) {
        usersgroups.push_back(json::object{{"id", fmt::format("g{}", index)}, {"class", 2}});
        // Each group holds the next, and the remainder closes the ring: for the last index,
        // 199999, the child is (199999 + 1) % 200000 = 0, so g199999 holds g0.
        relations.push_back(json::object{{"id", fmt::format("r{}", index)},
                                         {"parentId", fmt::format("g{}", index)},
                                         {"childId", fmt::format("g{}", (index + 1) % length)}});
    }
    // Only the fixed part of the message is matched, not the ids along the ring.
    EXPECT_THAT(failure_text<DataError>([&] { prepare_users_groups(rows(usersgroups), rows(relations)).to_json(); }),
                HasSubstr("group is a member of itself"));
}

TEST(PrepareUsersGroups, DeepChainCollectsEveryLevel) {
    constexpr int length = 2'000;
    json::array usersgroups;
    json::array relations;
    for (int index = 0; index < length; ++index) {
        // The numbers are padded to five digits so that text order is also number order. Without
        // that, u999 would sort after u1999 and the check of the last member below would not hold.
        usersgroups.push_back(json::object{{"id", fmt::format("g{:05}", index)}, {"class", 2}});
        usersgroups.push_back(json::object{{"id", fmt::format("u{:05}", index)}, {"class", 1}});
        relations.push_back(json::object{{"id", fmt::format("m{}", index)},
                                         {"parentId", fmt::format("g{:05}", index)},
                                         {"childId", fmt::format("u{:05}", index)}});
        // The last group gets a user but no further group, so the chain stays open and is not a
        // cycle.
        if (index + 1 < length) {
            relations.push_back(json::object{{"id", fmt::format("r{}", index)},
                                             {"parentId", fmt::format("g{:05}", index)},
                                             {"childId", fmt::format("g{:05}", index + 1)}});
        }
    }
    const json::object prepared = prepare_users_groups(rows(usersgroups), rows(relations)).to_json();
    const json::object& top = group_of(prepared, "g00000");
    // The top group reaches the 1999 groups below it, not counting itself, and the users of all
    // 2000 levels, its own included. The last of these in text order is u01999, and the group at
    // the bottom holds no group.
    EXPECT_EQ(top.at("groupIds").as_array().size(), static_cast<std::size_t>(length - 1));
    EXPECT_EQ(top.at("userIds").as_array().size(), static_cast<std::size_t>(length));
    EXPECT_EQ(top.at("userIds").as_array().back(), json::value(fmt::format("u{:05}", length - 1)));
    EXPECT_EQ(group_of(prepared, fmt::format("g{:05}", length - 1)).at("groupIds").as_array().size(), 0U);
}

// Users and groups prepared again with the last ones at hand (which only see
// the new rows through their structure when nothing the preparation reads has
// changed) are those prepared from the rows.
TEST(PrepareUsersGroupsAgain, AsFromTheRows) {
    const Rows relations = shared_rows((R"([
        {"id":"r1","parentId":"G","childId":"5"},{"id":"r2","parentId":"H","childId":"G"}])"));
    // The rows hold what a reuse could get wrong: a member list in the row of G, a numeric id 6
    // that the list names as text, a row of another class, and user 5 twice, where the last row
    // counts.
    const char* first = R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff","userIds":["6"]},
        {"id":"H","class":2,"label":"Hall"},{"id":6,"class":1,"label":"Bo"},{"id":"x","class":3},
        {"id":"5","class":1,"label":"Ann twice"}])";
    const Rows first_rows = shared_rows((first));
    UsersGroups last = prepare_users_groups(*first_rows, *relations);
    // Users and groups are views of their rows, so the result is given shared hold of both tables
    // before it serves as the earlier one for the cases below.
    last.hold_rows(first_rows, relations);
    struct Case {
        const char* name;
        const char* people;
    };
    // The first case changes only labels and other fields that do not decide who is a member. The
    // others each change one thing the structure rests on: a member list, a class, the type of an
    // id, or the number of rows. With the last row gone, user 5 shows the label Ann again instead
    // of Ann twice.
    const Case cases[] = {
        {"renamed", R"([{"id":"5","class":1,"label":"Anna","mail":"a@x"},
            {"id":"G","class":2,"label":"Crew","userIds":["6"]},{"id":"H","class":2},{"id":6,"class":1,"label":"Bob"},
            {"id":"x","class":3,"label":"other"},{"id":"5","class":1,"label":"Ann thrice"}])"},
        {"member list changed", R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff","userIds":[]},
            {"id":"H","class":2,"label":"Hall"},{"id":6,"class":1,"label":"Bo"},{"id":"x","class":3},
            {"id":"5","class":1,"label":"Ann twice"}])"},
        {"class changed", R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff","userIds":["6"]},
            {"id":"H","class":1,"label":"Hall"},{"id":6,"class":1,"label":"Bo"},{"id":"x","class":3},
            {"id":"5","class":1,"label":"Ann twice"}])"},
        {"id as text", R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff","userIds":["6"]},
            {"id":"H","class":2,"label":"Hall"},{"id":"6","class":1,"label":"Bo"},{"id":"x","class":3},
            {"id":"5","class":1,"label":"Ann twice"}])"},
        {"row gone", R"([{"id":"5","class":1,"label":"Ann"},{"id":"G","class":2,"label":"Staff","userIds":["6"]},
            {"id":"H","class":2,"label":"Hall"},{"id":6,"class":1,"label":"Bo"},{"id":"x","class":3}])"},
    };
    for (const Case& c : cases) {
        // The table lives until the end of the round, so it outlasts both results, which are views
        // of it and are written out at once.
        const RowTable people = rows(c.people);
        // Text is compared because equality of Boost.JSON objects does not look at the order of
        // keys, while the order of users and groups has to agree too.
        const std::string again = json::serialize(prepare_users_groups(people, *relations, &last).to_json());
        EXPECT_EQ(again, json::serialize(prepare_users_groups(people, *relations).to_json())) << c.name;
    }
}

// Users and groups renamed again and again from the shared ones before them
// (the rows read against the last ones, or not) are those prepared from the
// rows, with exactly the records of changed rows told changed; the last ones
// read alike once every generation but theirs is gone.
TEST(PrepareUsersGroupsAgain, RenamedAgainAndAgainFromSharedOnesAsFromTheRows) {
    const Rows relations = shared_rows(R"([{"id":"r1","parentId":"G","childId":"u3"}])");
    json::array people = json::parse(R"([{"id":"G","class":2,"label":"Staff"},{"id":"H","class":2,"label":"Hall"}])")
                             .as_array();
    // Two groups stand before the users, so user n is at row n + 2. In the steps below row 5 is
    // u3, the member of G, row 12 is u10, and rows 0 and 1 are the groups G and H themselves.
    for (int user = 0; user < 40; ++user) {
        people.push_back(json::object{{"id", "u" + std::to_string(user)}, {"class", 1}, {"label", "User"}});
    }
    // By step, the rows renamed: a group's, users' (one of them a member of the group).
    const std::vector<std::vector<std::size_t>> steps = {{}, {5}, {0, 5, 9}, {12}, {1, 30}};
    std::vector<Rows> tables;
    std::vector<SharedUsersGroups> generations;
    for (std::size_t step = 0; step < steps.size(); ++step) {
        for (const std::size_t row : steps[step]) {
            people[row].as_object()["label"] = "Renamed " + std::to_string(step);
        }
        boost::system::error_code ec;
        const std::string body = R"({"result":)" + json::serialize(people) + "}";
        // The first table has nothing to be read against, and the test for an empty vector also
        // keeps back() from being called on one. Step 3 builds its table from the JSON alone
        // although an earlier one exists, so that a reuse is also checked between tables that were
        // not read against each other.
        tables.push_back(tables.empty() || step == 3 ? shared_rows(people)
                                                     : read_model_answer(body, {}, ec, tables.back()).rows);
        ASSERT_FALSE(ec);
        UsersGroups prepared =
            prepare_users_groups(*tables.back(), *relations, generations.empty() ? nullptr : generations.back().get());
        prepared.hold_rows(tables.back(), relations);
        // Each generation lives behind its own pointer, so its address stays the same while the
        // vector grows. The next step passes that address as the earlier result, and renamed_from
        // is compared with it.
        generations.push_back(std::make_shared<const UsersGroups>(std::move(prepared)));
        const UsersGroups& now = *generations.back();
        EXPECT_EQ(json::serialize(now.to_json()),
                  json::serialize(prepare_users_groups(*tables.back(), *relations).to_json()))
            << step;
        // The first generation has no earlier one, so there is nothing it could be told changed
        // from.
        if (step == 0) continue;
        ASSERT_EQ(now.renamed_from(), generations[step - 1].get()) << step;
        // The positions expected are worked out from the ids of the renamed rows. Step 2 renames
        // G, u3 and u7: the users are 3 and 7, and the groups 0, 5 and 9, as personal groups
        // follow the two real ones. Step 1 renames u3 alone and expects group 5 but not G, so a
        // new label of a member does not change the group that holds it.
        std::vector<std::uint32_t> users;
        std::vector<std::uint32_t> groups;
        for (const std::size_t row : steps[step]) {
            const std::string id(people[row].as_object().at("id").as_string());
            // A renamed row may be a group's, which is not found among the users and is left out
            // of their list.
            if (const std::size_t user = now.users().find(id); user != RecordList::npos) {
                users.push_back(static_cast<std::uint32_t>(user));
            }
            // A user's personal group changes with the user's row.
            groups.push_back(static_cast<std::uint32_t>(now.groups().find(id)));
        }
        // Both lists are compared as ascending positions, which the order of the rows in a step
        // need not give.
        std::sort(users.begin(), users.end());
        std::sort(groups.begin(), groups.end());
        EXPECT_EQ(now.changed_users(), users) << step;
        EXPECT_EQ(now.changed_groups(), groups) << step;
    }
    // The last result and its table are copied out before the vectors are cleared. After that the
    // test holds no earlier generation, and the text read from the last one must still be right.
    const SharedUsersGroups last = generations.back();
    const Rows last_rows = tables.back();
    generations.clear();
    tables.clear();
    EXPECT_EQ(json::serialize(last->to_json()), json::serialize(prepare_users_groups(*last_rows, *relations).to_json()));
}

// Each group's member users by key, or the failure that asking for them gives.
std::string member_users_text(const UsersGroups& prepared) {
    // Writes each group as its key, a colon, its users each followed by a comma, and a semicolon:
    // a group B of users 2 and 3 gives "B:2,3,;".
    std::string text;
    for (std::size_t group = 0; group < prepared.groups().size(); ++group) {
        text += std::string(prepared.groups().key(group)) + ":";
        // The failure is caught for each group on its own, so its text stands in that group's
        // place and the groups after it are still asked. Two results then agree only if the same
        // groups fail in the same way.
        try {
            for (const std::uint32_t user : prepared.member_users(group)) {
                text += std::string(prepared.users().key(user)) + ",";
            }
        } catch (const DataError& failure) {
            text += failure.what();
        }
        text += ";";
    }
    return text;
}

// The users and groups prepared, with the member users of each group, or
// the failure that preparing them gives.
std::string prepared_text(const Rows& people, const Rows& relations, const UsersGroups* previous) {
    // A failure of the preparation itself is the whole text, while one that comes only with asking
    // for member users stands inside it. A null previous prepares from the rows alone, which gives
    // the text the reuse is measured by.
    try {
        const UsersGroups prepared = prepare_users_groups(*people, *relations, previous);
        return json::serialize(prepared.to_json()) + member_users_text(prepared);
    } catch (const DataError& failure) {
        return failure.what();
    }
}

// The assembly keeps the member users it is handed while it asks for more:
// a list stays where it was handed out, whatever is asked for after it, and a
// group whose list names no user fails each time it is asked for, its users
// before that one taking no room.
TEST(PrepareUsersGroups, MemberUsersStayWhereTheyAreHandedOut) {
    const auto usersgroups = rows(R"([
        {"id":"1","class":1},{"id":"2","class":1},{"id":"3","class":1},
        {"id":"A","class":2,"userIds":["1","2","99"]},{"id":"B","class":2,"userIds":["2","3"]}])");
    // The unknown user 99 in the list of A does not stop the preparation; it fails only when the
    // member users of A are asked for.
    const UsersGroups prepared = prepare_users_groups(usersgroups, rows("[]"));
    const auto position = [&](std::string_view key) { return prepared.groups().find(key); };
    // Taken before anything else is asked, so that the failures and the other lists below come
    // between this span and the second one for the same group.
    const std::span<const std::uint32_t> members = prepared.member_users(position("B"));
    const std::string failure = "UsersGroups row 'A': field 'userIds' names no user: '99'";
    // Asked several times, since a failed attempt must not leave behind the users 1 and 2 it had
    // already found as if they were the whole list.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(failure_text<DataError>([&] { prepared.member_users(position("A")); }), failure) << attempt;
    }
    for (const std::string_view user : {"1", "2", "3"}) {
        const std::span<const std::uint32_t> personal = prepared.member_users(position(user));
        ASSERT_EQ(personal.size(), 1U) << user;
        EXPECT_EQ(prepared.users().key(personal[0]), user);
    }
    const std::span<const std::uint32_t> again = prepared.member_users(position("B"));
    // The same address shows that the first list was neither moved nor built a second time, and so
    // that a caller may keep its span for as long as the result lives.
    EXPECT_EQ(again.data(), members.data());
    ASSERT_EQ(again.size(), 2U);
    EXPECT_EQ(prepared.users().key(again[0]), "2");
    EXPECT_EQ(prepared.users().key(again[1]), "3");
}

// The keys of the groups told changed, in order.
std::vector<std::string> changed_group_keys(const UsersGroups& prepared) {
    // Positions are turned into keys and sorted as text, so the lists expected can be written by
    // id without regard to where a group stands.
    std::vector<std::string> keys;
    for (const std::uint32_t group : prepared.changed_groups()) keys.emplace_back(prepared.groups().key(group));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Relations added, removed or changed, read against the last ones: the users
// and groups are those prepared from the rows. Only the groups whose members
// change, and the groups that reach them, are resolved again, and those are
// the groups told changed; a change that closes a cycle or names no group
// fails as from the rows.
TEST(PrepareUsersGroupsAgain, RelationsChangedResolveOnlyTheGroupsTheyReach) {
    boost::system::error_code ec;
    // The error code is shared by all reads of the test, so it is checked after them. A null table
    // as last means that the text is read with nothing before it.
    const auto read = [&ec](const std::string& text, Rows last) { return read_against(text, std::move(last), ec); };
    const Rows people = shared_rows(R"([{"id":"A","class":2,"label":"All"},{"id":"B","class":2,"label":"Bees",
        "userIds":["4"]},{"id":"C","class":2,"label":"Cees","groupIds":["X"]},{"id":"D","class":2,"label":"Dees"},
        {"id":"1","class":1,"label":"One"},{"id":"2","class":1,"label":"Two"},{"id":"3","class":1,"label":"Three"},
        {"id":"4","class":1,"label":"Four"}])");
    // Each relation but the last carries its own trailing comma, so it can be taken out or put in
    // as a piece and the list stays valid JSON.
    const std::string b_in_a = R"({"id":"r1","parentId":"A","childId":"B"},)";
    const std::string one_in_b = R"({"id":"r2","parentId":"B","childId":"1"},)";
    const std::string two_in_c = R"({"id":"r3","parentId":"C","childId":"2"})";
    const std::string first = "[" + b_in_a + one_in_b + two_in_c + "]";
    const Rows first_relations = read(first, nullptr);
    auto last = std::make_shared<UsersGroups>(prepare_users_groups(*people, *first_relations));
    last->hold_rows(people, first_relations);
    // Works on a copy and replaces the first place where the old text stands. The old text has to
    // occur, because replace throws when given the position of a text not found.
    const auto with = [&first](std::string_view old_text, std::string_view new_text) {
        std::string text = first;
        return text.replace(text.find(old_text), old_text.size(), new_text);
    };
    // The member relinked tells whether the result is expected to build on the last one. It is
    // false where the preparation fails, and such a case is compared by its outcome only, without
    // a look at changed_groups.
    struct Case {
        const char* name;
        std::string relations;
        bool relinked;
        std::vector<std::string> changed_groups;
    };
    // At first A holds B, B holds users 1 and 4, and C holds user 2. Putting user 3 into B changes
    // B and also A, which reaches it, while taking B out of A changes A alone. Moving user 2 from
    // C to D changes both the group that loses it and the one that gains it. A relation to the
    // unknown child 9 is still linked in but changes no group.
    const Case cases[] = {
        {"a user put in a group another one reaches",
         with(one_in_b, one_in_b + R"({"id":"r4","parentId":"B","childId":"3"},)"), true, {"A", "B"}},
        {"a group taken out of another", with(b_in_a, ""), true, {"A"}},
        {"a group put in a group that another reaches",
         with(one_in_b, one_in_b + R"({"id":"r4","parentId":"B","childId":"C"},)"), true, {"A", "B"}},
        {"a relation given another parent", with(R"("parentId":"C","childId":"2")", R"("parentId":"D","childId":"2")"),
         true, {"C", "D"}},
        {"a user's personal group given a member", with(one_in_b, one_in_b + R"({"id":"r4","parentId":"3","childId":"4"},)"),
         true, {"3"}},
        {"a relation of no known child", with(one_in_b, one_in_b + R"({"id":"r4","parentId":"B","childId":"9"},)"), true,
         {}},
        {"a cycle closed", with(one_in_b, one_in_b + R"({"id":"r4","parentId":"B","childId":"A"},)"), false, {}},
        {"a parent that is no group", with(one_in_b, one_in_b + R"({"id":"r4","parentId":"9","childId":"1"},)"), false,
         {}},
    };
    // A failure is turned into its text, so that a cycle or an unknown parent can be compared in
    // the same way as a result.
    const auto outcome = [&](const Rows& people_now, const Rows& relations, const UsersGroups* previous) -> std::string {
        try {
            return json::serialize(prepare_users_groups(*people_now, *relations, previous).to_json());
        } catch (const DataError& failure) {
            return failure.what();
        }
    };
    // Each case with the same rows of users and groups, and with one group renamed at once.
    std::string renamed_text = json::serialize(people->to_json());
    // Bees stands in the rows only as the label of B, so this changes a label and nothing that
    // decides membership. Reading the text against the first table lets both changes, of the
    // people and of the relations, be met in one preparation.
    renamed_text.replace(renamed_text.find("Bees"), 4, "Bugs");
    const Rows renamed = read(renamed_text, people);
    for (const Rows& people_now : {people, renamed}) {
        for (const Case& c : cases) {
            const Rows relations = read(c.relations, first_relations);
            ASSERT_FALSE(ec) << c.name;
            EXPECT_EQ(outcome(people_now, relations, last.get()), outcome(people_now, relations, nullptr)) << c.name;
            if (!c.relinked) continue;
            const UsersGroups again = prepare_users_groups(*people_now, *relations, last.get());
            EXPECT_EQ(again.relinked_from(), last.get()) << c.name;
            std::vector<std::string> changed;
            for (const std::uint32_t group : again.changed_groups()) changed.emplace_back(again.groups().key(group));
            // With the renamed rows B is put into both lists where it is absent, so the comparison
            // turns on the other groups. For B taken out of A, the expected {"A"} becomes
            // {"A","B"}.
            if (people_now == renamed && !std::count(changed.begin(), changed.end(), "B")) changed.emplace_back("B");
            std::sort(changed.begin(), changed.end());
            std::vector<std::string> expected = c.changed_groups;
            if (people_now == renamed && !std::count(expected.begin(), expected.end(), "B")) expected.emplace_back("B");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(changed, expected) << c.name;
        }
    }

    // Relinked again and again, each generation from the one before, which
    // is then gone: the last users and groups read as prepared from the rows.
    Rows relations_now = first_relations;
    const std::string steps[] = {R"({"id":"r4","parentId":"D","childId":"A"},)",
                                 R"({"id":"r5","parentId":"A","childId":"2"},)", b_in_a};
    for (const std::string& step : steps) {
        std::string text = json::serialize(relations_now->to_json());
        // Each step switches a relation: one already there is erased, another is put in right
        // after the opening bracket. The first two steps add r4 and r5, and the third finds r1
        // from the start and takes B out of A again.
        if (const std::size_t found = text.find(step); found != std::string::npos) {
            text.erase(found, step.size());
        } else {
            text.insert(1, step);
        }
        const Rows next = read(text, relations_now);
        auto again = std::make_shared<UsersGroups>(prepare_users_groups(*people, *next, last.get()));
        // Checked before last is replaced, while the generation whose address is compared still
        // exists.
        EXPECT_EQ(again->relinked_from(), last.get()) << step;
        // The new result is given its tables first and only then takes the place of the one
        // before, which the test lets go at that moment.
        again->hold_rows(people, next);
        last = std::move(again);
        relations_now = next;
    }
    EXPECT_EQ(outcome(people, relations_now, last.get()), outcome(people, relations_now, nullptr));
}

// Users added after the rows before keep every user and group before at its
// place: their personal groups follow the groups, and only the groups whose
// members they change are resolved again, those of relations that name
// them among them, which named no one before. Anything else is prepared
// from the rows, with the same outcome.
TEST(PrepareUsersGroupsAgain, UsersAddedAfterTheRowsJoinTheGroupsTheyAreGiven) {
    boost::system::error_code ec;
    const auto read = [&ec](const std::string& text, Rows last) { return read_against(text, std::move(last), ec); };
    // Some names lead nowhere yet: C lists a group X, D lists a user 9, and relation r0 gives D a
    // user 5. Adding a user under one of these ids gives the old name a meaning without any change
    // to the row or relation that holds it.
    const std::string people_text = R"([{"id":"A","class":2,"label":"All"},{"id":"B","class":2,"label":"Bees"},
        {"id":"C","class":2,"label":"Cees","groupIds":["X"]},{"id":"D","class":2,"label":"Dees","userIds":["9"]},
        {"id":"1","class":1,"label":"One"},{"id":"2","class":1,"label":"Two"},
        {"id":"u1","class":1},{"id":"u2","class":1},{"id":"u3","class":1},{"id":"u4","class":1},
        {"id":"u5","class":1},{"id":"u6","class":1},{"id":"u7","class":1},{"id":"u8","class":1},
        {"id":"u9","class":1},{"id":"u10","class":1},{"id":"u11","class":1},{"id":"u12","class":1}])";
    const std::string relations_text = R"([{"id":"r1","parentId":"A","childId":"B"},
        {"id":"r2","parentId":"B","childId":"1"},{"id":"r0","parentId":"D","childId":"5"}])";
    const Rows people = read(people_text, nullptr);
    const Rows relations = read(relations_text, nullptr);
    auto last = std::make_shared<UsersGroups>(prepare_users_groups(*people, *relations));
    last->hold_rows(people, relations);
    // The new rows bring their own leading comma and go in front of the closing bracket, so they
    // stand after all rows there were. A replacement, if given, is made in the old rows first and
    // has to find its text.
    const auto added = [&people_text](std::string_view rows, std::string_view replaced = {},
                                      std::string_view by = {}) {
        std::string text = people_text;
        if (!replaced.empty()) text.replace(text.find(replaced), replaced.size(), by);
        return text.insert(text.size() - 1, rows);
    };
    const auto related = [&relations_text](std::string_view rows) {
        std::string text = relations_text;
        return text.insert(text.size() - 1, rows);
    };
    // Here the outcome also holds the member users of each group, so positions kept from the last
    // result are checked along with the JSON.
    const auto outcome = prepared_text;
    struct Case {
        const char* name;
        std::string people;
        std::string relations;
        // The groups told changed when the users are added to the last ones; none when prepared from the rows.
        std::optional<std::vector<std::string>> changed_groups;
    };
    const std::string user_5 = R"(,{"id":"5","class":1,"label":"Five"})";
    const std::string user_7 = R"(,{"id":"7","class":1,"label":"Seven"})";
    // A new user always brings a personal group, hence its own id in each list where one is added.
    // User 5 also changes D, since r0 now names someone, and user X changes C, whose row lists
    // that group. User 9 does not change D, because its list already held that id. The cases
    // without a list add a group, use an id twice or as a number, replace an earlier row, or fail.
    const Case cases[] = {
        {"a user in no group", added(R"(,{"id":"6","class":1,"label":"Six"})"), relations_text,
         std::vector<std::string>{"6"}},
        {"a user a relation named before", added(user_5), relations_text, std::vector<std::string>{"5", "D"}},
        {"a user put in a group another one reaches", added(user_7),
         related(R"(,{"id":"r3","parentId":"B","childId":"7"})"), std::vector<std::string>{"7", "A", "B"}},
        {"a user a group's row lists among its groups", added(R"(,{"id":"X","class":1,"label":"Ex"})"),
         relations_text, std::vector<std::string>{"X", "C"}},
        {"a user a group's row lists among its users", added(R"(,{"id":"9","class":1,"label":"Nine"})"),
         relations_text, std::vector<std::string>{"9"}},
        {"a user whose group is given a member", added(user_7), related(R"(,{"id":"r3","parentId":"7","childId":"2"})"),
         std::vector<std::string>{"7"}},
        {"two users, one renamed before them", added(user_5 + user_7, "Bees", "Bugs"),
         related(R"(,{"id":"r3","parentId":"B","childId":"7"})"), std::vector<std::string>{"5", "7", "A", "B", "D"}},
        {"a row of no user or group", added(R"(,{"id":"8","class":3})"), relations_text, std::vector<std::string>{}},
        {"a group", added(R"(,{"id":"E","class":2,"label":"Ees"})"), relations_text, std::nullopt},
        {"a user under a user's id", added(R"(,{"id":"1","class":1,"label":"Uno"})"), relations_text, std::nullopt},
        {"a user under a group's id", added(R"(,{"id":"B","class":1,"label":"Bee"})"), relations_text, std::nullopt},
        {"a user twice", added(user_7 + user_7), relations_text, std::nullopt},
        {"a user with a number for an id", added(R"(,{"id":7,"class":1,"label":"Seven"})"), relations_text,
         std::nullopt},
        {"a user for a removed one", added(user_7, R"({"id":"2","class":1,"label":"Two"})", R"({"id":"3","class":1})"),
         relations_text, std::nullopt},
        {"a row that is no record", added(R"(,"free")"), relations_text, std::nullopt},
        {"a user and a cycle closed", added(user_7), related(R"(,{"id":"r3","parentId":"B","childId":"A"})"),
         std::nullopt},
        {"a user in a group that is none", added(user_7), related(R"(,{"id":"r3","parentId":"Q","childId":"7"})"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        const Rows people_now = read(c.people, people);
        const Rows relations_now = read(c.relations, relations);
        ASSERT_FALSE(ec) << c.name;
        EXPECT_EQ(outcome(people_now, relations_now, last.get()), outcome(people_now, relations_now, nullptr))
            << c.name;
        // Without a list of groups the result either names no earlier one or is not made at all.
        // The failure may be dropped here because its text has already been compared above.
        if (!c.changed_groups) {
            try {
                EXPECT_EQ(prepare_users_groups(*people_now, *relations_now, last.get()).extended_from(), nullptr)
                    << c.name;
            } catch (const DataError&) {
            }
            continue;
        }
        const UsersGroups again = prepare_users_groups(*people_now, *relations_now, last.get());
        EXPECT_EQ(again.extended_from(), last.get()) << c.name;
        EXPECT_TRUE(again.keeps_owners_of(*last)) << c.name;
        // The owners are the same in both directions only if no user was added, which holds for
        // the row of class 3 and for no other case that comes this far.
        EXPECT_EQ(last->same_owners(again), again.users().size() == last->users().size()) << c.name;
        std::vector<std::string> expected = *c.changed_groups;
        // The renamed group counts as changed as well. Its case lists B already because of the new
        // member, so the doubled entry is removed, and that needs the sorting before it, as unique
        // drops only neighbours that are equal.
        if (c.people.find("Bugs") != std::string::npos) expected.emplace_back("B");
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(changed_group_keys(again), expected) << c.name;
        // The users added count among those seen through rows changed.
        for (std::size_t user = last->users().size(); user < again.users().size(); ++user) {
            EXPECT_TRUE(again.user_changed(user)) << c.name << " user " << again.users().key(user);
        }
    }

    // Users added again and again, each generation from the one before,
    // which is then gone, and memberships changed between: the last users
    // and groups read as prepared from the rows.
    Rows people_now = people;
    Rows relations_now = relations;
    // Each step adds a user n0 to n3 and a relation, with B and C as parents in turn. Step 2 gives
    // B the earlier user n1 and leaves the new n2 in no group, so a user already there gets a
    // second group while another is being added.
    for (int step = 0; step < 4; ++step) {
        std::string people_next = json::serialize(people_now->to_json());
        std::string relations_next = json::serialize(relations_now->to_json());
        const std::string id = fmt::format("n{}", step);
        people_next.insert(people_next.size() - 1, fmt::format(R"(,{{"id":"{}","class":1,"label":"New"}})", id));
        relations_next.insert(relations_next.size() - 1,
                              fmt::format(R"(,{{"id":"m{}","parentId":"{}","childId":"{}"}})", step,
                                          step % 2 == 0 ? "B" : "C", step == 2 ? "n1" : id));
        const Rows people_read = read(people_next, people_now);
        const Rows relations_read = read(relations_next, relations_now);
        auto again = std::make_shared<UsersGroups>(prepare_users_groups(*people_read, *relations_read, last.get()));
        // The address is compared while the earlier generation still exists; the assignment
        // further down lets it go.
        EXPECT_EQ(again->extended_from(), last.get()) << step;
        again->hold_rows(people_read, relations_read);
        last = std::move(again);
        people_now = people_read;
        relations_now = relations_read;
    }
    EXPECT_EQ(outcome(people_now, relations_now, last.get()), outcome(people_now, relations_now, nullptr));
    // The line above prepares anew from the last result, while this one asks the last result
    // itself, which has come through all four steps.
    EXPECT_EQ(member_users_text(*last), member_users_text(prepare_users_groups(*people_now, *relations_now)));
}

// Users removed from the rows before leave every other user and group in
// its order, those after them moved up; the groups whose members they
// were, or whose lists named their personal groups, are resolved again.
TEST(PrepareUsersGroupsAgain, UsersRemovedLeaveTheOthersMovedUp) {
    boost::system::error_code ec;
    const auto read = [&ec](const std::string& text, Rows last) { return read_against(text, std::move(last), ec); };
    // User 1 is in B, and through it in A. User 2 is in the personal group of u0, and its own
    // personal group is listed by E, while the personal group of user 3 holds u1. Removing one of
    // them thus touches a real group, a personal one or a list in a row.
    std::string people_text = R"([{"id":"A","class":2,"label":"All"},{"id":"B","class":2,"label":"Bees"},
        {"id":"E","class":2,"label":"Ees","groupIds":["2"]},{"id":"1","class":1,"label":"One"},
        {"id":"2","class":1,"label":"Two"},{"id":"3","class":1,"label":"Three"},{"id":"9","class":3})";
    for (int filler = 0; filler < 12; ++filler) people_text += fmt::format(R"(,{{"id":"u{}","class":1}})", filler);
    people_text += "]";
    const std::string relations_text = R"([{"id":"r1","parentId":"A","childId":"B"},
        {"id":"r2","parentId":"B","childId":"1"},{"id":"r3","parentId":"u0","childId":"2"},
        {"id":"r4","parentId":"3","childId":"u1"}])";
    const Rows people = read(people_text, nullptr);
    const Rows relations = read(relations_text, nullptr);
    auto last = std::make_shared<UsersGroups>(prepare_users_groups(*people, *relations));
    last->hold_rows(people, relations);
    // Takes its text by value, so the original stays as it was for the other cases. Each piece has
    // to occur exactly as written, as erase throws for a position not found, and it includes the
    // comma that would otherwise be left over.
    const auto without = [](std::string text, std::initializer_list<std::string_view> rows) {
        for (const std::string_view row : rows) {
            const std::size_t found = text.find(row);
            text.erase(found, row.size());
        }
        return text;
    };
    const auto outcome = prepared_text;
    const std::string one = R"({"id":"1","class":1,"label":"One"},)";
    const std::string two = R"({"id":"2","class":1,"label":"Two"},)";
    const std::string three = R"({"id":"3","class":1,"label":"Three"},)";
    const std::string one_in_b = R"({"id":"r2","parentId":"B","childId":"1"},)";
    struct Case {
        const char* name;
        std::string people;
        std::string relations;
        // The groups told changed; none when prepared from the rows.
        std::vector<std::string> changed_groups;
    };
    // Without user 1 both B and A change, whether or not the relation naming the user is removed
    // as well, as a relation of an unknown child adds no one. Without user 2 it is E and u0 that
    // change. A user added in the same go brings its personal group, hence the 7 beside A and B.
    // Cases with an empty list are compared by outcome only.
    const Case cases[] = {
        {"a user removed with its membership", without(people_text, {one}), without(relations_text, {one_in_b}),
         {"A", "B"}},
        {"a user removed, its membership left", without(people_text, {one}), relations_text, {"A", "B"}},
        {"a user removed whose group a group's row lists", without(people_text, {two}), relations_text, {"E", "u0"}},
        {"a row of no user or group removed", without(people_text, {R"(,{"id":"9","class":3})"}), relations_text, {}},
        {"a user removed and one added",
         [&] {
             std::string text = without(people_text, {one});
             return text.insert(text.size() - 1, R"(,{"id":"7","class":1,"label":"Seven"})");
         }(),
         without(relations_text, {one_in_b}), {"A", "B", "7"}},
        {"a user removed whose group has a member", without(people_text, {three}), relations_text, {}},
        {"a group removed", without(people_text, {R"({"id":"E","class":2,"label":"Ees","groupIds":["2"]},)"}),
         relations_text, {}},
    };
    for (const Case& c : cases) {
        const Rows people_now = read(c.people, people);
        const Rows relations_now = read(c.relations, relations);
        ASSERT_FALSE(ec) << c.name;
        EXPECT_EQ(outcome(people_now, relations_now, last.get()), outcome(people_now, relations_now, nullptr))
            << c.name;
        if (c.changed_groups.empty()) continue;
        const UsersGroups again = prepare_users_groups(*people_now, *relations_now, last.get());
        // A result from which a user was removed does not count as extended from the last one,
        // even if another user was added at the end and their number is the same as before.
        EXPECT_EQ(again.extended_from(), c.name == std::string("a row of no user or group removed") ? last.get() : nullptr)
            << c.name;
        // The users after a removed one move up, so their positions no longer mean the same user.
        // A result with fewer users must therefore not claim to keep the owners of the last one.
        EXPECT_FALSE(again.keeps_owners_of(*last) && again.users().size() < last->users().size()) << c.name;
        std::vector<std::string> expected = c.changed_groups;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(changed_group_keys(again), expected) << c.name;
    }

    // Users removed and added in turn, each generation from the one before,
    // which is then gone: the last users and groups read as prepared from the rows.
    Rows people_now = people;
    Rows relations_now = relations;
    int added = 0;
    // Each round takes out one user and puts a new one at the end, so the number of users stays
    // the same while positions shift. The pieces end in a comma, and this fits because none of
    // these users is the last row.
    for (const std::string& step : {one, std::string(R"({"id":"u4","class":1},)"), two}) {
        std::string people_next = json::serialize(people_now->to_json());
        people_next.erase(people_next.find(step), step.size());
        people_next.insert(people_next.size() - 1, fmt::format(R"(,{{"id":"n{}","class":1}})", ++added));
        const Rows people_read = read(people_next, people_now);
        // The relations keep their text but are read into a new table each time, so those naming
        // the removed users 1 and 2 stay in and no longer add anyone.
        const Rows relations_read = read(json::serialize(relations_now->to_json()), relations_now);
        auto again = std::make_shared<UsersGroups>(prepare_users_groups(*people_read, *relations_read, last.get()));
        // The user added in each round brings a personal group, so there is at least one group to
        // tell as changed.
        EXPECT_FALSE(again->changed_groups().empty()) << step;
        again->hold_rows(people_read, relations_read);
        last = std::move(again);
        people_now = people_read;
        relations_now = relations_read;
    }
    EXPECT_EQ(outcome(people_now, relations_now, last.get()), outcome(people_now, relations_now, nullptr));
}

// A generation renamed from one that is gone does not take another
// generation made where that one stood for the one it was renamed from.
TEST(PrepareUsersGroupsAgain, AGenerationGoneAndAnotherAtItsAddressAreToldApart) {
    const Rows relations = shared_rows("[]");
    const Rows first = shared_rows(R"([{"id":"G","class":2,"label":"Gee"},{"id":"H","class":2,"label":"Aitch"},
        {"id":"1","class":1,"label":"One"}])");
    // The optional keeps its value inside itself, so a value put in after a reset stands at the
    // same address as the one before. This makes the reuse of an address certain here, where the
    // heap would leave it to chance.
    std::optional<UsersGroups> slot;
    slot.emplace(prepare_users_groups(*first, *relations));
    slot->hold_rows(first, relations);
    const Rows renamed_rows = shared_rows(R"([{"id":"G","class":2,"label":"Gees"},{"id":"H","class":2,"label":"Aitch"},
        {"id":"1","class":1,"label":"Uno"}])");
    UsersGroups renamed = prepare_users_groups(*renamed_rows, *relations, &*slot);
    // While the first result still exists, its address rightly names the one this was renamed
    // from.
    ASSERT_EQ(renamed.renamed_from(), &*slot);
    slot.reset();
    // As many users and groups, in another order, where the first ones stood.
    const Rows other_rows = shared_rows(R"([{"id":"H","class":2,"label":"Aitch"},{"id":"G","class":2,"label":"Gee"},
        {"id":"1","class":1,"label":"One"}])");
    slot.emplace(prepare_users_groups(*other_rows, *relations));
    // The address still matches although another result now stands there, so the comparison of
    // addresses alone cannot tell the two apart.
    ASSERT_EQ(renamed.renamed_from(), &*slot);
    // In the renamed result G is group 0 and H group 1, and in the new one it is the other way
    // round, with as many users and groups in both. Taking the positions of one for the other
    // would mix up the two groups, so the answer has to be no whichever of them is asked.
    EXPECT_FALSE(renamed.same_owners(*slot));
    EXPECT_FALSE(slot->keeps_owners_of(renamed));
}

}  // namespace
}  // namespace quarnsync
