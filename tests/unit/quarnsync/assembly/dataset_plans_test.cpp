// Plans per host: after a change in place every dataset keeps its plan, only
// those the change reaches count as changed, and the table is the one a
// rebuild gives.
#include "quarnsync/assembly/assembly.hpp"
#include "quarnsync/assembly/dataset_plans.hpp"
#include "quarnsync/delivery/change_detection.hpp"
#include "quarnsync/preparations/preparations.hpp"
#include "quarnsync/server/model_reader.hpp"
#include "vantic-sim/site_generator.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using namespace quarnsync;

// A generated site, prepared as the streams prepare it: each preparation
// from the last one of its model, so that a change in place is seen as one.
class PreparedSite {
public:
    // The order of the steps matters, because later preparations read earlier results: relations
    // before people, people before the user group properties and the rights, authorization points
    // before the rights. On this first run each previous result is still null, so everything is
    // prepared from nothing.
    explicit PreparedSite(unsigned local_rights_per_mille) {
        vantic_sim::SiteShape shape;
        shape.users = 60;
        shape.groups = 6;
        shape.codes = 80;
        shape.media = 30;
        shape.rights = 150;
        shape.controllers = 8;
        shape.local_rights_per_mille = local_rights_per_mille;
        const json::object document = vantic_sim::generate_site(shape);
        // The rows are copied out of the generated document, which is local, so that a test can
        // edit them afterwards and have them read again.
        for (const auto& [model, rows] : document.at("models").as_object()) {
            _models.emplace(model, rows.as_array());
        }
        // Moves a finished result into a shared constant object. Holding one object per
        // preparation lets two calls of `assemble` receive the very same pointer for whatever did
        // not change between them.
        const auto shared = [](json::object&& value) { return std::make_shared<const json::object>(std::move(value)); };
        _accesspoints = shared(prepare_accesspoints(*table("AccessPoints"),
                                                    document.at("mappings").at("AccessPointFunction").as_object()));
        // The same rows feed two preparations: the authorization points themselves, which the
        // rights need, and their arrangement by access point, which goes to `combine_controllers`.
        const Rows authpoints = table("AuthorizationPoints");
        _authpoints = shared(prepare_authpoints(*authpoints));
        _accesspoint_authpoints = shared(prepare_accesspoint_authpoints(*authpoints));
        // Must be set before `prepare_people`, which dereferences it without a check.
        _relations = table("UserGroupRelations");
        _time_profiles = shared(prepare_timeprofiles(*table("TimeProfiles"), prepare_timeslots(*table("TimeSlots"))));
        _holidays = shared(prepare_holidays(*table("Holidays"),
                                            document.at("systemProperties").at("Regional/Holiday Calendar"),
                                            *table("HolidayCalendars")));
        // Comes before the properties, as `prepare_user_group_properties` reads `*_users_groups`,
        // and before the rights, which are given the same object.
        prepare_people();
        _properties = shared(combine_properties(
            prepare_property_types(*table("Properties"), *table("PropertyValueSpecs")),
            prepare_user_group_properties(prepare_property_data(*table("UserPropertyData"), "UserPropertyData"),
                                          *_users_groups),
            prepare_property_data(*table("AccessPointPropertyData"), "AccessPointPropertyData"),
            prepare_property_data(*table("AuthPointPropertyData"), "AuthPointPropertyData")));
        prepare_credentials();
        prepare_rights_again();
    }

    // Editing these rows changes nothing in an assembled table until the matching `..._changed`
    // method runs, since preparations work on the rows read earlier. An unknown model throws.
    // References to single rows may dangle once the array grows or loses a row.
    json::array& rows(const std::string& model) { return _models.at(model); }

    // The preparations of the changed model prepared again, from their last results.
    void people_changed() {
        // Dropping the entry makes `table` read the model again; the rows read before stay in
        // `_last_tables`, so the new reading still has something to be compared with.
        _tables.erase("UsersGroups");
        prepare_people();
        // Rights are prepared against the users and groups, so they have to follow even though
        // their own rows are the same object as before.
        prepare_rights_again();
    }
    // The users and groups and their relations, read again.
    void relations_changed() {
        _tables.erase("UsersGroups");
        _tables.erase("UserGroupRelations");
        // Fetched before `prepare_people`, which would otherwise combine the new people with the
        // old relations.
        _relations = table("UserGroupRelations");
        prepare_people();
        prepare_rights_again();
    }
    // Unlike people, credentials and rights, time profiles are prepared without their last result,
    // so each call gives a wholly new object. The time slots are prepared again too, but from the
    // rows already read.
    void time_profiles_changed() {
        _tables.erase("TimeProfiles");
        _time_profiles = std::make_shared<const json::object>(
            prepare_timeprofiles(*table("TimeProfiles"), prepare_timeslots(*table("TimeSlots"))));
    }
    // Both models are read again even if the change touched only one. The other is then read from
    // equal content against its last rows.
    void credentials_changed() {
        _tables.erase("Codes");
        _tables.erase("Media");
        prepare_credentials();
    }
    // Only the rights are read again; people and authorization points keep the objects they had.
    void rights_changed() {
        _tables.erase("Rights");
        prepare_rights_again();
    }

    // With `plans`, the assembly can build on what earlier calls with the same object left there,
    // so one `DatasetPlans` must accompany one site through its changes. With null there is
    // nothing to build on, which makes the result the reference for a rebuild.
    ControllerTable assemble(DatasetPlans* plans) const {
        return combine_controllers(_accesspoints, _accesspoint_authpoints, _rights, _time_profiles, _holidays,
                                   _users_groups, _codes, _media, _properties, plans);
    }

private:
    // The rows of the model, the same object until the model changes, as a
    // model stream gives them: read from the answer against the rows before.
    Rows table(const std::string& model) {
        // Creates a null entry on the first request or after a `..._changed` method erased it;
        // null is the sign to read. The reference stays valid while other models are added, as map
        // nodes do not move.
        Rows& rows = _tables[model];
        if (rows == nullptr) {
            boost::system::error_code ec;
            // The rows pass through text, wrapped as `{"result":[...]}`, so they come from the
            // same reader that parses an answer rather than straight from the edited JSON.
            const std::string answer = R"({"result":)" + json::serialize(_models.at(model)) + "}";
            // The last argument is null on the first reading and the previous rows on later ones.
            // It has to be passed before the entry is overwritten below.
            rows = read_model_answer(answer, {}, ec, _last_tables[model]).rows;
            // Throws instead of returning null, because the callers dereference the rows at once.
            if (ec || rows == nullptr) throw std::runtime_error("no rows read");
            // Kept apart from `_tables` so that it survives the erasing there and serves the next
            // reading.
            _last_tables[model] = rows;
        }
        return rows;
    }

    // The previous result goes in as a raw pointer, null the first time. It stays alive during the
    // call because `_users_groups` is replaced only at the end.
    void prepare_people() {
        const Rows people = table("UsersGroups");
        UsersGroups prepared = prepare_users_groups(*people, *_relations, _users_groups.get());
        // Given the very rows the preparation has just read, while the result is still a local
        // that can be altered; afterwards it is shared as constant.
        prepared.hold_rows(people, _relations);
        _users_groups = std::make_shared<const UsersGroups>(std::move(prepared));
    }
    void prepare_credentials() {
        // `last` refers to the member itself, so it is both the previous result going in and the
        // place for the new one. The two models differ only in the function passed as `prepare`.
        const auto grouped = [this](const char* model, GroupedRecords& last, auto prepare) {
            const Rows rows = table(model);
            GroupedEntries entries = prepare(*rows, last.get());
            entries.hold_rows(rows);
            // Replaced only after `prepare` has returned, since that call reads the old object
            // through a plain pointer.
            last = std::make_shared<const GroupedEntries>(std::move(entries));
        };
        grouped("Codes", _codes, [](const RowTable& rows, const GroupedEntries* last) {
            return prepare_user_codes(rows, last);
        });
        grouped("Media", _media, [](const RowTable& rows, const GroupedEntries* last) {
            return prepare_user_media(rows, last);
        });
    }
    // Works in two stages, each given its own previous result: first the rights, then their
    // arrangement by access point. Both previous results live inside `_rights`, which is therefore
    // assigned last.
    void prepare_rights_again() {
        const Rows rights = table("Rights");
        // The check is needed for the first run, when `_rights` is null and has no earlier rights
        // to point to.
        PreparedRights prepared =
            prepare_rights(*rights, _authpoints, _users_groups, _rights ? &_rights->rights() : nullptr);
        prepared.hold_rows(rights);
        _rights = std::make_shared<const AccesspointRights>(prepare_accesspoint_rights(std::move(prepared), _rights.get()));
    }

    // The editable JSON rows, the source from which every reading starts.
    std::map<std::string, json::array> _models;
    // The rows as last read, valid until their model changes; a missing or null entry means they
    // must be read.
    std::map<std::string, Rows> _tables;
    // The rows of the latest reading of each model. Entries are replaced but not erased, so a
    // changed model can still be read against its former rows.
    std::map<std::string, Rows> _last_tables;
    Records _accesspoints, _authpoints, _accesspoint_authpoints, _time_profiles, _holidays, _properties;
    Rows _relations;
    // This and the two members below are also inputs: each preparation receives the object of the
    // one before it.
    SharedUsersGroups _users_groups;
    GroupedRecords _codes, _media;
    GroupedRights _rights;
};

// Gives the test a measure of equality that does not depend on `known_equal` or `content_equal`,
// so those can be checked against it. It is stricter too, as the order of entries shows in the
// text.
std::string text_of(const ControllerDataset& dataset) {
    std::string text;
    dataset.append_json(text);
    return text;
}

// One case: the share of local rights in the generated site, and a change that must both edit the
// rows and call the matching `..._changed` methods. The name becomes part of the test name, so it
// must be unique and made of letters, digits or underscores.
struct InPlaceChange {
    const char* name;
    unsigned local_rights_per_mille;
    std::function<void(PreparedSite&)> change;
};

class DatasetPlansAfterChangesInPlace : public testing::TestWithParam<InPlaceChange> {};

// The row of `model` at `index` among those that `keep`.
json::object& row_of(PreparedSite& site, const std::string& model, std::size_t index,
                     const std::function<bool(const json::object&)>& keep = {}) {
    // `index` counts only the rows kept. With classes 2, 1, 1, 1, the filter `is_user` and index
    // 2, the first row is skipped, the next two bring the index down to 0, and the fourth row is
    // returned.
    for (json::value& row : site.rows(model)) {
        // An empty function converts to false, so without a filter every row counts.
        if (keep && !keep(row.as_object())) continue;
        if (index-- == 0) return row.as_object();
    }
    // A case that asks for a row the generated site lacks fails here instead of passing without a
    // change.
    throw std::logic_error("no such row");
}

TEST_P(DatasetPlansAfterChangesInPlace, RenewExactlyTheDatasetsWhoseContentChanged) {
    PreparedSite site(GetParam().local_rights_per_mille);
    // Shared by the first two assemblies; the second can reuse datasets only because the first
    // left its plans here.
    DatasetPlans plans;
    const ControllerTable before = site.assemble(&plans);
    ASSERT_GT(before.size(), 2u);
    EXPECT_EQ(plans.renewed(), before.size()) << "the first table is assembled whole";

    GetParam().change(site);
    // Assembled from the same preparations as the rebuild that follows, so a difference between
    // the two can come only from the use of the plans.
    const ControllerTable after = site.assemble(&plans);
    const ControllerTable rebuilt = site.assemble(nullptr);
    // Stops the test before the loop could read past the end of `rebuilt`. `before` is read at the
    // same positions, so a case must leave the number and order of controllers as they are.
    ASSERT_EQ(after.size(), rebuilt.size());
    std::size_t changed = 0;
    for (std::size_t index = 0; index < after.size(); ++index) {
        EXPECT_EQ(text_of(after[index].dataset), text_of(rebuilt[index].dataset)) << index;
        // Whether a dataset changed is decided by its text, not by what the plans report, so the
        // count below is independent of them.
        const bool same = text_of(after[index].dataset) == text_of(before[index].dataset);
        if (!same) ++changed;
        // A dataset the change does not reach is the one before, known equal without being read.
        if (same) {
            EXPECT_TRUE(after[index].dataset.known_equal(before[index].dataset)) << index;
        }
        // Checked in both directions: unchanged datasets must compare equal and changed ones must
        // not.
        EXPECT_EQ(content_equal(after[index].dataset, before[index].dataset), same) << index;
    }
    // Without this, a change that reached no controller would pass with nothing tested.
    EXPECT_GT(changed, 0u) << "the change reaches a dataset";
    // Exact on purpose. If 3 of 8 datasets differ, 3 must be renewed: more would mean work on
    // datasets the change does not reach, fewer a change not counted.
    EXPECT_EQ(plans.renewed(), changed);
}

const auto is_user = [](const json::object& row) { return row.at("class") == 1; };
const auto is_group = [](const json::object& row) { return row.at("class") == 2; };

// The id of the first group that holds a right.
json::value group_with_a_right(PreparedSite& site) {
    // Ids are kept as serialized JSON, so a number and the text that spells it stay apart.
    std::set<std::string> groups;
    for (const json::value& row : site.rows("UsersGroups")) {
        if (is_group(row.as_object())) groups.insert(json::serialize(row.at("id")));
    }
    // The first right in row order decides, not the first group. If no group holds a right,
    // `row_of` throws.
    return row_of(site, "Rights", 0, [&](const json::object& right) {
               return groups.contains(json::serialize(right.at("userId")));
           }).at("userId");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DatasetPlansAfterChangesInPlace,
    testing::Values(
        InPlaceChange{"UserRenamed", 1000,
                      [](PreparedSite& site) {
                          row_of(site, "UsersGroups", 3, is_user)["label"] = "Renamed";
                          site.people_changed();
                      }},
        InPlaceChange{"GroupRenamedOnAMixedSite", 900,
                      [](PreparedSite& site) {
                          row_of(site, "UsersGroups", 0, is_group)["label"] = "Renamed group";
                          site.people_changed();
                      }},
        InPlaceChange{"CodeValidUntilAnotherDay", 900,
                      [](PreparedSite& site) {
                          row_of(site, "Codes", 5)["validTo"] = "2031-01-01T00:00:00";
                          site.credentials_changed();
                      }},
        InPlaceChange{"MediumRelabelled", 1000,
                      [](PreparedSite& site) {
                          row_of(site, "Media", 2)["publicMediaLabel"] = "Relabelled";
                          site.credentials_changed();
                      }},
        InPlaceChange{"CodeAddedToAUser", 900,
                      [](PreparedSite& site) {
                          // A copy, not a reference: the `push_back` below may move the array's
                          // rows. The copy keeps the `userId`, so that user gains a further code.
                          json::object code = row_of(site, "Codes", 4);
                          code["id"] = "added-code";
                          code["code"] = "424242";
                          site.rows("Codes").push_back(std::move(code));
                          site.credentials_changed();
                      }},
        InPlaceChange{"MediumRemoved", 1000,
                      [](PreparedSite& site) {
                          json::array& media = site.rows("Media");
                          media.erase(media.begin() + 3);
                          site.credentials_changed();
                      }},
        InPlaceChange{"CodeGivenToAnotherUser", 1000,
                      [](PreparedSite& site) {
                          json::object& code = row_of(site, "Codes", 9);
                          // Takes the owner of the 31st code for the 10th. The reference above
                          // stays valid, as `row_of` only reads the array.
                          code["userId"] = row_of(site, "Codes", 30).at("userId");
                          site.credentials_changed();
                      }},
        InPlaceChange{"RightAddedForAUser", 1000,
                      [](PreparedSite& site) {
                          json::object right = row_of(site, "Rights", 11);
                          right["id"] = "added-right";
                          right["userId"] = row_of(site, "UsersGroups", 5, is_user).at("id");
                          site.rows("Rights").push_back(std::move(right));
                          site.rights_changed();
                      }},
        InPlaceChange{"RightsRemovedOnAMixedSite", 900,
                      [](PreparedSite& site) {
                          json::array& rights = site.rows("Rights");
                          // The later row goes first. Erasing row 0 before it would shift the
                          // rest, and position 40 would then hold the row that was at 41.
                          rights.erase(rights.begin() + 40);
                          rights.erase(rights.begin());
                          site.rights_changed();
                      }},
        InPlaceChange{"RightMovedToAnotherAuthorizationPoint", 900,
                      [](PreparedSite& site) {
                          json::object& right = row_of(site, "Rights", 20);
                          right["authorizationPointId"] = row_of(site, "Rights", 90).at("authorizationPointId");
                          // Changes the row's content even if rights 20 and 90 happen to share an
                          // authorization point.
                          right["validTo"] = "2032-01-01T00:00:00";
                          site.rights_changed();
                      }},
        InPlaceChange{"UserPutInAGroupOnAMixedSite", 900,
                      [](PreparedSite& site) {
                          // A group that holds a right, and a user not in it yet.
                          const json::value group = group_with_a_right(site);
                          // The children already in the group. A second relation for one of them
                          // would name a membership that exists, and might leave every dataset as
                          // it was.
                          std::set<std::string> members;
                          for (const json::value& relation : site.rows("UserGroupRelations")) {
                              if (relation.at("parentId") == group) {
                                  members.insert(json::serialize(relation.at("childId")));
                              }
                          }
                          const json::value user = row_of(site, "UsersGroups", 0, [&](const json::object& row) {
                                                       return is_user(row) &&
                                                              !members.contains(json::serialize(row.at("id")));
                                                   }).at("id");
                          site.rows("UserGroupRelations")
                              .push_back(json::object{{"id", "added-relation"}, {"parentId", group}, {"childId", user}});
                          // Reads relations and people again and then prepares the rights, which
                          // here belong to the group and not to the user who joins it.
                          site.relations_changed();
                      }},
        InPlaceChange{"UserAddedToAGroup", 900,
                      [](PreparedSite& site) {
                          json::object user = row_of(site, "UsersGroups", 0, is_user);
                          user["id"] = "added-user";
                          user["label"] = "Added";
                          site.rows("UsersGroups").push_back(std::move(user));
                          site.rows("UserGroupRelations")
                              .push_back(json::object{{"id", "added-relation"},
                                                      {"parentId", group_with_a_right(site)},
                                                      {"childId", "added-user"}});
                          site.relations_changed();
                      }},
        InPlaceChange{"UserRemoved", 1000,
                      [](PreparedSite& site) {
                          // The users after it move up a place; its rights and memberships go with it.
                          json::array& people = site.rows("UsersGroups");
                          // Copied before the row is erased, because the id is still needed to
                          // find the user's relations and rights.
                          const json::value user = row_of(site, "UsersGroups", 2, is_user).at("id");
                          people.erase(std::find_if(people.begin(), people.end(),
                                                    [&](const json::value& row) { return row.at("id") == user; }));
                          json::array& relations = site.rows("UserGroupRelations");
                          relations.erase(std::remove_if(relations.begin(), relations.end(),
                                                         [&](const json::value& relation) {
                                                             return relation.at("childId") == user;
                                                         }),
                                          relations.end());
                          json::array& rights = site.rows("Rights");
                          rights.erase(std::remove_if(rights.begin(), rights.end(),
                                                      [&](const json::value& right) {
                                                          return right.at("userId") == user;
                                                      }),
                                       rights.end());
                          // After this call the rights are prepared from their old rows, which
                          // still name the removed user; the next call reads the shortened ones.
                          // The table is assembled only after both.
                          site.relations_changed();
                          site.rights_changed();
                      }},
        InPlaceChange{"UserAddedBeforeTheOthersWithARight", 1000,
                      [](PreparedSite& site) {
                          // Every user after it moves down a place.
                          json::array& people = site.rows("UsersGroups");
                          const auto first_user = std::find_if(people.begin(), people.end(), [](const json::value& row) {
                              return is_user(row.as_object());
                          });
                          // If the site had no user, `first_user` would be the end and the row
                          // would be appended. The insertion may move the rows, so the iterator is
                          // not used again.
                          people.insert(first_user, json::object{{"id", "added-user"}, {"class", 1}, {"label", "Added"}});
                          json::object right = row_of(site, "Rights", 5);
                          right["id"] = "right-of-the-added-user";
                          right["userId"] = "added-user";
                          site.rows("Rights").push_back(std::move(right));
                          // People come first, so that the added user is known by the time the
                          // right naming it is read.
                          site.people_changed();
                          site.rights_changed();
                      }},
        InPlaceChange{"GroupAddedWithARightOnAMixedSite", 900,
                      [](PreparedSite& site) {
                          // A real group: the personal groups after the real ones move down a place.
                          site.rows("UsersGroups")
                              .push_back(json::object{{"id", "added-group"}, {"class", 2}, {"label", "Added"}});
                          // The copy keeps the authorization point of the fourth right, which ties
                          // the new group to a reader that exists in the site.
                          json::object right = row_of(site, "Rights", 3);
                          right["id"] = "right-of-the-added-group";
                          right["userId"] = "added-group";
                          site.rows("Rights").push_back(std::move(right));
                          site.people_changed();
                          site.rights_changed();
                      }},
        InPlaceChange{"MembershipEnded", 900,
                      [](PreparedSite& site) {
                          json::array& relations = site.rows("UserGroupRelations");
                          relations.erase(relations.begin() + 2);
                          site.relations_changed();
                      }},
        InPlaceChange{"RightValidFromAnotherDay", 900,
                      [](PreparedSite& site) {
                          row_of(site, "Rights", 7)["validFrom"] = "2030-05-01T00:00:00";
                          site.rights_changed();
                      }}),
    [](const testing::TestParamInfo<InPlaceChange>& info) { return std::string(info.param.name); });

// Any other change plans every host again, as a rebuild.
TEST(DatasetPlans, StructuralChangeAssemblesEveryDatasetAgain) {
    PreparedSite site(1000);
    DatasetPlans plans;
    const ControllerTable before = site.assemble(&plans);
    // Only a label changes and no row is added or removed, yet this counts as a structural change,
    // because the time profiles arrive as a new object.
    row_of(site, "TimeProfiles", 0)["label"] = "Renamed profile";
    site.time_profiles_changed();
    const ControllerTable after = site.assemble(&plans);
    // Compared with the size of the table and not with the number of texts that differ: here every
    // dataset counts as renewed, whether or not its content changed.
    EXPECT_EQ(plans.renewed(), after.size());
    const ControllerTable rebuilt = site.assemble(nullptr);
    for (std::size_t index = 0; index < after.size(); ++index) {
        EXPECT_EQ(text_of(after[index].dataset), text_of(rebuilt[index].dataset)) << index;
    }
}

}  // namespace
