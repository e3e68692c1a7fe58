// The controllers stream, which refetches and prepares again only the models
// that a batch names and keeps everything else from earlier batches, against a
// rebuild of every dataset from scratch: after each step of a random sequence
// of inserts, updates and deletes across every observed model, on both shapes
// of generated site, the two tables must hold the same datasets under the
// same hosts, in the same order, byte for byte; each dataset must be judged
// equal to the one before it exactly when their JSON is; and the updater's
// change decision must find a controller changed exactly then.
//
// QUARNSYNC_DIFFERENTIAL_SEED=N runs one seed (the one a failure names);
// QUARNSYNC_DIFFERENTIAL_STEPS=N sets the steps per seed.
#include "pipeline_fixture.hpp"
#include "quarnsync/codes.hpp"
#include "quarnsync/assembly/controller_host.hpp"
#include "quarnsync/delivery/change_detection.hpp"
#include "quarnsync/delivery/controller_states.hpp"
#include "quarnsync/pipeline/controllers_stream.hpp"
#include "quarnsync/preparations/preparations.hpp"
#include "rx/scheduler.hpp"
#include "vantic-sim/site_generator.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;
using testing_support::Recorder;

// A small generator of our own: its sequence is the same on every platform,
// so a seed names one run wherever it is replayed.
class Random {
public:
    // The multiplication wraps modulo 2^64 and sets the starting states of neighbouring seeds far
    // apart. The shifts in next() would keep a state of zero at zero for good, and the + 1 keeps
    // seed 0 away from it: that seed starts at state 1.
    explicit Random(std::uint64_t seed) : _state(seed * 0x9e3779b97f4a7c15ULL + 1) {}
    // Three shift-and-xor steps advance the state. The multiplication applies to the returned
    // value alone and is not stored, so the state stays a pure shift sequence. Unsigned overflow
    // wraps by definition.
    std::uint64_t next() {
        _state ^= _state >> 12;
        _state ^= _state << 25;
        _state ^= _state >> 27;
        return _state * 0x2545f4914f6cdd1dULL;
    }
    // Gives a number from 0 to bound - 1. A bound of 0 gives 0 without a draw instead of dividing
    // by zero, but 0 is no valid index into an empty array, so callers that index must rule that
    // case out first.
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound); }
    // below(100) gives 0 to 99, so chance(30) holds for 0 to 29. It takes one draw whatever the
    // outcome.
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    // Every draw moves this state on, so adding, dropping or reordering a draw in the changes
    // gives an existing seed a different run from that point on.
    std::uint64_t _state;
};

// The site as the server holds it: the rows of every model.
struct Site {
    // The transparent comparison lets rows() look up a string_view without building a string. The
    // sorted order also fixes which model a drawn index means in observed_model().
    std::map<std::string, json::array, std::less<>> models;
    // The access point function mapping, which prepare_accesspoints reads beside the rows.
    json::object functions;
    // Not a row of any model: switch_calendar replaces it, as text or as a number, and announces
    // the change as SystemPropertyData.
    json::value default_calendar;

    // The model must exist: the result of find is dereferenced as it is, so an unknown name is
    // undefined behaviour, not an empty array.
    json::array& rows(std::string_view model) { return models.find(model)->second; }
    const json::array& rows(std::string_view model) const { return models.find(model)->second; }
};

// Every preparation and the assembly in one go over the whole site. The
// prepared records that are views of rows keep their tables, as the streams'
// do.
ControllerTable rebuild(const Site& site) {
    const auto shared = [](json::object&& value) { return std::make_shared<const json::object>(std::move(value)); };
    const auto table = [&site](std::string_view model) { return std::make_shared<const RowTable>(site.rows(model)); };
    const Records accesspoints = shared(prepare_accesspoints(*table("AccessPoints"), site.functions));
    const Rows authpoint_rows = table("AuthorizationPoints");
    const Records authpoints = shared(prepare_authpoints(*authpoint_rows));
    const Records accesspoint_authpoints = shared(prepare_accesspoint_authpoints(*authpoint_rows));
    const Rows people = table("UsersGroups");
    const Rows relations = table("UserGroupRelations");
    UsersGroups prepared_people = prepare_users_groups(*people, *relations);
    prepared_people.hold_rows(people, relations);
    const SharedUsersGroups users_groups = std::make_shared<const UsersGroups>(std::move(prepared_people));
    const auto grouped = [](GroupedEntries&& entries, Rows rows) {
        entries.hold_rows(std::move(rows));
        return std::make_shared<const GroupedEntries>(std::move(entries));
    };
    const Rows codes = table("Codes");
    const Rows media = table("Media");
    const GroupedRecords user_codes = grouped(prepare_user_codes(*codes), codes);
    const GroupedRecords user_media = grouped(prepare_user_media(*media), media);
    const Rows rights = table("Rights");
    PreparedRights prepared_rights = prepare_rights(*rights, authpoints, users_groups);
    prepared_rights.hold_rows(rights);
    const GroupedRights accesspoint_rights =
        std::make_shared<const AccesspointRights>(prepare_accesspoint_rights(std::move(prepared_rights)));
    const Records time_profiles =
        shared(prepare_timeprofiles(*table("TimeProfiles"), prepare_timeslots(*table("TimeSlots"))));
    const Records holidays =
        shared(prepare_holidays(*table("Holidays"), site.default_calendar, *table("HolidayCalendars")));
    const Records properties = shared(combine_properties(
        prepare_property_types(*table("Properties"), *table("PropertyValueSpecs")),
        prepare_user_group_properties(prepare_property_data(*table("UserPropertyData"), "UserPropertyData"),
                                      *users_groups),
        prepare_property_data(*table("AccessPointPropertyData"), "AccessPointPropertyData"),
        prepare_property_data(*table("AuthPointPropertyData"), "AuthPointPropertyData")));
    return combine_controllers(accesspoints, accesspoint_authpoints, accesspoint_rights, time_profiles, holidays,
                               users_groups, user_codes, user_media, properties);
}

// append_json adds to the end of its argument, hence the fresh string. Comparing these texts also
// tells apart datasets that differ merely in the order of their fields.
std::string text_of(const ControllerDataset& dataset) {
    std::string text;
    dataset.append_json(text);
    return text;
}

// Returns a copy, which callers need in two cases: when they erase the row next, and when they
// pass a json::object, which is converted to a temporary value for the call. A row without an id,
// or with one that is not text, throws.
std::string id_of(const json::value& row) { return std::string(row.at("id").as_string()); }

// Random changes that a server could make, each keeping the site valid (a
// deleted row takes the rows that name it along, as the server's own
// deletions do). Each names the models it changed.
class Changes {
public:
    // Keeps references to both, so they must outlive this object. The generator is shared with the
    // caller, whose own draws, such as the batch size in run_seed, come from the same sequence.
    Changes(Site& site, Random& random) : _site(site), _random(random) {}

    // One random change; its description goes to `what`. With `in_place`,
    // only changes after which the assembly keeps the plans of the datasets
    // they do not reach: of rows outside what the preparations read for their
    // structure, codes and media added, removed or given to another user,
    // rights added, removed or changed, memberships, and users and groups
    // added or removed.
    std::set<std::string> apply(std::string& what, bool in_place = false) {
        using Change = std::set<std::string> (Changes::*)(std::string&);
        static constexpr Change in_place_changes[] = {
            &Changes::rename_user_or_group, &Changes::retime_credential, &Changes::retime_right,
            &Changes::recode_credential,    &Changes::touch_model,  &Changes::change_credential,
            &Changes::insert_right,         &Changes::update_right, &Changes::delete_right,
            &Changes::add_relation,         &Changes::remove_relation, &Changes::move_user,
            &Changes::move_group,           &Changes::insert_user,     &Changes::delete_user,
            &Changes::insert_group,         &Changes::delete_group,
        };
        if (in_place) return batched((this->*in_place_changes[_random.below(std::size(in_place_changes))])(what));
        static constexpr Change changes[] = {
            &Changes::rename_user_or_group, &Changes::insert_user,        &Changes::delete_user,
            &Changes::insert_group,         &Changes::delete_group,       &Changes::move_user,
            &Changes::move_group,           &Changes::insert_right,       &Changes::update_right,
            &Changes::delete_right,         &Changes::change_credential,  &Changes::recode_credential,
            &Changes::add_relation,         &Changes::remove_relation,    &Changes::change_time_profiles,
            &Changes::change_profile_rows,  &Changes::change_holidays,    &Changes::switch_calendar,
            &Changes::change_points,        &Changes::change_accesspoints, &Changes::change_hosts,
            &Changes::change_user_value,    &Changes::change_point_value, &Changes::change_properties,
            &Changes::touch_model,          &Changes::reorder_fields,     &Changes::reorder_rows,
        };
        return batched((this->*changes[_random.below(std::size(changes))])(what));
    }

    // The rows doomed to deletion (a group, a profile): the rows naming them
    // (memberships, slots, rights) are taken now, and the row itself either in
    // the same batch or, at random, in a batch after it, once nothing names
    // it. The group or the profile is then fetched before the rows that named
    // it, and its preparation runs once on rows that still name it (see
    // DeletionsInOneBatch below). The models it changed.
    // Called first for every batch.
    std::set<std::string> settle(std::string& what) {
        _batch.clear();
        std::set<std::string> changed;
        for (auto doomed = _doomed.begin(); doomed != _doomed.end();) {
            const auto& [model, id] = *doomed;
            std::set<std::string> naming;
            if (model == "UsersGroups") {
                cascade(naming, "UserGroupRelations", "childId", id);
                cascade(naming, "UserGroupRelations", "parentId", id);
                cascade(naming, "Rights", "userId", id);
            } else {
                cascade(naming, "TimeSlots", "timeProfileId", id);
                cascade(naming, "Rights", "timeProfileId", id);
            }
            if (naming.empty() || _random.below(2) == 0) {
                changed.merge(naming);
                erase_row(model, id);
                changed.insert(model);
                what += fmt::format("{}{} {} deleted", what.empty() ? "" : ", ", model, id);
                doomed = _doomed.erase(doomed);
            } else {
                changed.merge(naming);
                ++doomed;
            }
        }
        return batched(std::move(changed));
    }

private:
    std::set<std::string> batched(std::set<std::string> changed) {
        _batch.insert(changed.begin(), changed.end());
        return changed;
    }

    // The id of the controller property "Host" in a generated site.
    static constexpr const char* host_property = "3";
    // The id of the controller property "Floor" (for users and groups).
    static constexpr const char* floor_property = "5";

    json::array& rows(std::string_view model) { return _site.rows(model); }
    // A random row; the changes keep at least one access point, authorization
    // point, time profile and user or group.
    json::value& any(std::string_view model) {
        json::array& all = rows(model);
        if (all.empty()) throw std::logic_error("no row left in " + std::string(model));
        return all[_random.below(all.size())];
    }
    std::string new_id(std::string_view model) {
        long highest = 0;
        for (const json::value& row : rows(model)) highest = std::max(highest, std::stol(id_of(row)));
        return std::to_string(highest + 1);
    }
    std::vector<std::string> ids(std::string_view model, const std::function<bool(const json::value&)>& keep) {
        std::vector<std::string> found;
        for (const json::value& row : rows(model)) {
            if (keep(row)) found.push_back(id_of(row));
        }
        return found;
    }
    std::string pick(const std::vector<std::string>& ids) { return ids.empty() ? "" : ids[_random.below(ids.size())]; }
    std::vector<std::string> users() {
        return ids("UsersGroups", [](const json::value& row) { return row.at("class") == 1; });
    }
    std::vector<std::string> groups() {
        return ids("UsersGroups", [this](const json::value& row) {
            return row.at("class") != 1 && !_doomed.contains({"UsersGroups", id_of(row)});
        });
    }
    // A time profile that stays.
    std::string profile() {
        return pick(ids("TimeProfiles",
                        [this](const json::value& row) { return !_doomed.contains({"TimeProfiles", id_of(row)}); }));
    }
    json::value date() {
        if (_random.chance(40)) return nullptr;
        return json::value(fmt::format("2026-{:02}-{:02}T00:00:00", 1 + _random.below(12), 1 + _random.below(28)));
    }
    // Removes the rows of `model` whose `field` is `id`; names the model when any went.
    void cascade(std::set<std::string>& changed, std::string_view model, std::string_view field,
                 const std::string& id) {
        const std::size_t before = rows(model).size();
        json::array kept;
        for (json::value& row : rows(model)) {
            const json::value* value = row.as_object().if_contains(field);
            if (value == nullptr || !value->is_string() || value->as_string() != id) kept.push_back(std::move(row));
        }
        rows(model) = std::move(kept);
        if (rows(model).size() != before) changed.insert(std::string(model));
    }
    void erase_row(std::string_view model, const std::string& id) {
        auto& all = rows(model);
        all.erase(std::remove_if(all.begin(), all.end(), [&](const json::value& row) { return id_of(row) == id; }),
                  all.end());
    }

    std::set<std::string> rename_user_or_group(std::string& what) {
        json::value& row = any("UsersGroups");
        row.as_object()["label"] = fmt::format("Renamed {}", _random.below(1000));
        what = "rename user or group " + id_of(row);
        return {"UsersGroups"};
    }
    std::set<std::string> insert_user(std::string& what) {
        const std::string id = new_id("UsersGroups");
        rows("UsersGroups").push_back(
            json::object{{"id", id}, {"class", 1}, {"label", "New " + id}, {"personnelNumber", "N" + id}});
        what = "insert user " + id;
        const std::string group = pick(groups());
        if (group.empty()) return {"UsersGroups"};
        rows("UserGroupRelations")
            .push_back(json::object{{"id", new_id("UserGroupRelations")}, {"parentId", group}, {"childId", id}});
        return {"UsersGroups", "UserGroupRelations"};
    }
    std::set<std::string> delete_user(std::string& what) {
        const std::string id = pick(users());
        // Groups doomed still count among the rows, though they go soon.
        if (id.empty() || rows("UsersGroups").size() < 2 + _doomed.size()) return insert_user(what);
        what = "delete user " + id;
        std::set<std::string> changed{"UsersGroups"};
        erase_row("UsersGroups", id);
        cascade(changed, "Rights", "userId", id);
        cascade(changed, "Codes", "userId", id);
        cascade(changed, "Media", "userId", id);
        cascade(changed, "UserPropertyData", "baseId", id);
        cascade(changed, "UserGroupRelations", "childId", id);
        return changed;
    }
    std::set<std::string> insert_right(std::string& what) {
        const std::string holder = pick(_random.chance(70) ? users() : groups());
        const std::string authpoint = id_of(any("AuthorizationPoints"));
        if (holder.empty()) return insert_user(what);
        const std::string id = new_id("Rights");
        rows("Rights").push_back(json::object{{"id", id},
                                              {"userId", holder},
                                              {"authorizationPointId", authpoint},
                                              {"timeProfileId", profile()},
                                              {"validFrom", date()},
                                              {"validTo", date()}});
        what = "insert right " + id + " of " + holder + " on " + authpoint;
        return {"Rights"};
    }
    std::set<std::string> update_right(std::string& what) {
        if (rows("Rights").empty()) return insert_right(what);
        json::object& right = any("Rights").as_object();
        what = "update right " + id_of(right);
        switch (_random.below(5)) {
        case 0: right["authorizationPointId"] = id_of(any("AuthorizationPoints")); break;
        case 1: right["timeProfileId"] = profile(); break;
        case 2: {
            // The right passes to another holder, a user or a group.
            const std::string holder = pick(_random.chance(60) ? users() : groups());
            if (!holder.empty()) right["userId"] = holder;
            what += " to holder " + holder;
            break;
        }
        case 3: right["validFrom"] = date(); break;
        default: right["validTo"] = date(); break;
        }
        return {"Rights"};
    }
    std::set<std::string> delete_right(std::string& what) {
        if (rows("Rights").empty()) return insert_right(what);
        const std::string id = id_of(any("Rights"));
        erase_row("Rights", id);
        what = "delete right " + id;
        return {"Rights"};
    }
    std::set<std::string> change_credential(std::string& what) {
        const std::string model = _random.chance(50) ? "Codes" : "Media";
        const std::string user = pick(users());
        if (rows(model).empty() || user.empty() || _random.chance(30)) {
            if (user.empty()) return insert_user(what);
            const std::string id = new_id(model);
            json::object row{{"id", id}, {"userId", user}, {"validFrom", date()}, {"validTo", date()}};
            if (model == "Codes") {
                row["code"] = std::to_string(100000 + _random.below(900000));
                row["description"] = "PIN";
            } else {
                row["uid"] = fmt::format("04{:012X}", _random.next() & 0xffffffffffffULL);
                row["publicMediaLabel"] = "M-" + id;
                row["description"] = "Badge";
                row["brenkoMedium"] = _random.chance(20);
                row["technicalMediaId"] = std::to_string(200000 + std::stol(id));
            }
            rows(model).push_back(std::move(row));
            what = "insert " + model + " " + id + " of user " + user;
        } else if (_random.chance(50)) {
            const std::string id = id_of(any(model));
            erase_row(model, id);
            what = "delete " + model + " " + id;
        } else {
            json::object& row = any(model).as_object();
            row["validTo"] = date();
            if (_random.chance(50)) row["userId"] = user;
            what = "update " + model + " " + id_of(row);
        }
        return {model};
    }
    // A code or medium valid for another time, its owner kept.
    std::set<std::string> retime_credential(std::string& what) {
        const std::string model = _random.chance(50) ? "Codes" : "Media";
        if (rows(model).empty()) return rename_user_or_group(what);
        json::object& row = any(model).as_object();
        row["validTo"] = date();
        what = "retime " + model + " " + id_of(row);
        return {model};
    }
    // A right valid for another time, all else kept.
    std::set<std::string> retime_right(std::string& what) {
        if (rows("Rights").empty()) return retime_credential(what);
        json::object& row = any("Rights").as_object();
        row["validTo"] = date();
        what = "retime right " + id_of(row);
        return {"Rights"};
    }
    std::set<std::string> add_relation(std::string& what) {
        const std::string user = pick(users());
        const std::string group = pick(groups());
        if (user.empty() || group.empty()) return insert_user(what);
        for (const json::value& relation : rows("UserGroupRelations")) {
            if (relation.at("parentId") == json::value(group) && relation.at("childId") == json::value(user)) {
                return remove_relation(what);
            }
        }
        rows("UserGroupRelations")
            .push_back(json::object{{"id", new_id("UserGroupRelations")}, {"parentId", group}, {"childId", user}});
        what = "add user " + user + " to group " + group;
        return {"UserGroupRelations"};
    }
    std::set<std::string> remove_relation(std::string& what) {
        if (rows("UserGroupRelations").empty()) return rename_user_or_group(what);
        const std::string id = id_of(any("UserGroupRelations"));
        erase_row("UserGroupRelations", id);
        what = "remove relation " + id;
        return {"UserGroupRelations"};
    }
    std::set<std::string> change_time_profiles(std::string& what) {
        if (_random.chance(30)) {
            json::value& profile = any("TimeProfiles");
            profile.as_object()["label"] = fmt::format("Profile {}", _random.below(100));
            what = "rename time profile " + id_of(profile);
            return {"TimeProfiles"};
        }
        if (_random.chance(40) || rows("TimeSlots").empty()) {
            const std::string id = new_id("TimeSlots");
            json::object slot{{"id", id},
                              {"timeProfileId", profile()},
                              {"startTime", fmt::format("{:02}:00:00", _random.below(12))},
                              {"endTime", fmt::format("{:02}:30:00", 12 + _random.below(12))}};
            for (const char* day : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
                                    "holiday"}) {
                slot[day] = _random.chance(50);
            }
            rows("TimeSlots").push_back(std::move(slot));
            what = "insert time slot " + id;
        } else if (_random.chance(50)) {
            const std::string id = id_of(any("TimeSlots"));
            erase_row("TimeSlots", id);
            what = "delete time slot " + id;
        } else {
            json::object& slot = any("TimeSlots").as_object();
            slot["endTime"] = fmt::format("{:02}:45:00", 12 + _random.below(12));
            what = "update time slot " + id_of(slot);
        }
        return {"TimeSlots"};
    }
    std::set<std::string> change_holidays(std::string& what) {
        if (_random.chance(35) || rows("Holidays").empty()) {
            const std::string id = new_id("Holidays");
            const auto day = 1 + _random.below(28);
            rows("Holidays").push_back(json::object{{"id", id},
                                                    {"label", "Holiday " + id},
                                                    {"startDate", fmt::format("2026-03-{:02}T00:00:00Z", day)},
                                                    {"endDate", fmt::format("2026-03-{:02}T00:00:00Z", day + 1)},
                                                    {"Default", _random.chance(70)},
                                                    {"Regional", _random.chance(50)}});
            what = "insert holiday " + id;
        } else if (_random.chance(40)) {
            const std::string id = id_of(any("Holidays"));
            erase_row("Holidays", id);
            what = "delete holiday " + id;
        } else {
            json::object& holiday = any("Holidays").as_object();
            switch (_random.below(3)) {
            case 0:
                holiday["Default"] = !holiday["Default"].as_bool();
                holiday["label"] = fmt::format("Holiday {}", _random.below(100));
                break;
            case 1: holiday["Regional"] = !holiday["Regional"].as_bool(); break;
            default: {
                // Another day, and now and then a few days long.
                const auto day = 1 + _random.below(20);
                holiday["startDate"] = fmt::format("2026-05-{:02}T00:00:00Z", day);
                holiday["endDate"] = fmt::format("2026-05-{:02}T00:00:00Z", day + 1 + _random.below(5));
                break;
            }
            }
            what = "update holiday " + id_of(holiday);
        }
        return {"Holidays"};
    }
    std::set<std::string> switch_calendar(std::string& what) {
        const std::string next = id_of(any("HolidayCalendars"));
        // The server may give the calendar's id as text or as a number.
        _site.default_calendar = _random.chance(50) ? json::value(next) : json::value(std::stol(next));
        what = "default holiday calendar " + json::serialize(_site.default_calendar);
        return {"SystemPropertyData"};
    }
    std::set<std::string> change_points(std::string& what) {
        switch (_random.below(4)) {
        case 0: {
            json::value& accesspoint = any("AccessPoints");
            accesspoint.as_object()["label"] = fmt::format("Renamed {}", _random.below(100));
            what = "rename access point " + id_of(accesspoint);
            return {"AccessPoints"};
        }
        case 1: {
            json::value& authpoint = any("AuthorizationPoints");
            authpoint.as_object()["label"] = fmt::format("Reader {}", _random.below(100));
            what = "rename authorization point " + id_of(authpoint);
            return {"AuthorizationPoints"};
        }
        case 2: {
            const std::string id = new_id("AuthorizationPoints");
            const json::value accesspoint = any("AccessPoints").at("id");
            rows("AuthorizationPoints")
                .push_back(json::object{{"id", id}, {"label", "Reader " + id}, {"accessPointId", accesspoint}});
            what = "insert authorization point " + id;
            return {"AuthorizationPoints"};
        }
        default: {
            if (rows("AuthorizationPoints").size() < 2) return change_user_value(what);
            const std::string id = id_of(any("AuthorizationPoints"));
            std::set<std::string> changed{"AuthorizationPoints"};
            erase_row("AuthorizationPoints", id);
            cascade(changed, "Rights", "authorizationPointId", id);
            cascade(changed, "AuthPointPropertyData", "baseId", id);
            what = "delete authorization point " + id;
            return changed;
        }
        }
    }
    std::set<std::string> change_user_value(std::string& what) {
        json::array& values = rows("UserPropertyData");
        std::vector<json::object*> floors;
        for (json::value& row : values) {
            if (row.at("propertyId") == json::value(floor_property)) floors.push_back(&row.as_object());
        }
        if (!values.empty() && _random.chance(60)) {
            // Mostly a floor, which controllers receive.
            json::object& value = !floors.empty() && _random.chance(80) ? *floors[_random.below(floors.size())]
                                                                         : any("UserPropertyData").as_object();
            const auto floor = static_cast<std::int64_t>(_random.below(30));
            // Now and then the same number as another kind of JSON number, or a fraction.
            const std::size_t kind = _random.below(10);
            value["value"] = kind < 4   ? json::value(static_cast<double>(floor))
                             : kind < 6 ? json::value(static_cast<double>(floor) + 0.5)
                                        : json::value(floor);
            what = "user value " + id_of(value) + ": " + json::serialize(value["value"]);
        } else if (!values.empty() && _random.chance(40)) {
            const std::string id = id_of(any("UserPropertyData"));
            erase_row("UserPropertyData", id);
            what = "delete user value " + id;
        } else {
            // A user's value, or a group's.
            const std::string user = pick(_random.chance(70) ? users() : groups());
            if (user.empty()) return rename_user_or_group(what);
            for (const json::value& row : values) {
                if (row.at("baseId") == json::value(user) && row.at("propertyId") == json::value(floor_property)) {
                    return rename_user_or_group(what);
                }
            }
            const std::string id = new_id("UserPropertyData");
            values.push_back(json::object{{"id", id}, {"baseId", user}, {"propertyId", floor_property},
                                          {"value", static_cast<std::int64_t>(_random.below(30))}});
            what = "insert user value " + id + " of " + user;
        }
        return {"UserPropertyData"};
    }
    std::set<std::string> change_point_value(std::string& what) {
        const std::string model = _random.chance(50) ? "AccessPointPropertyData" : "AuthPointPropertyData";
        if (rows(model).empty()) return change_user_value(what);
        json::object& value = any(model).as_object();
        if (model == "AuthPointPropertyData") {
            value["value"] = _random.chance(50) ? "osdp" : "wiegand";
        } else if (value.at("propertyId") == json::value(host_property)) {
            // A host: the controller moves to another address (or shares one).
            value["value"] = fmt::format("127.1.0.{}:8443", 1 + _random.below(6));
        } else {
            value["value"] = fmt::format("{:016x}", _random.next());
        }
        what = "change " + model + " " + id_of(value);
        return {model};
    }

    // `group` and every group it holds, directly or through others.
    std::set<std::string> group_and_members(const std::string& group) {
        std::multimap<std::string, std::string> children;
        for (const json::value& relation : rows("UserGroupRelations")) {
            children.emplace(std::string(relation.at("parentId").as_string()),
                             std::string(relation.at("childId").as_string()));
        }
        std::set<std::string> found{group};
        std::vector<std::string> open{group};
        while (!open.empty()) {
            const std::string next = open.back();
            open.pop_back();
            const auto [first, last] = children.equal_range(next);
            for (auto child = first; child != last; ++child) {
                if (found.insert(child->second).second) open.push_back(child->second);
            }
        }
        return found;
    }
    std::set<std::string> insert_group(std::string& what) {
        const std::string parent = pick(groups());
        const std::string id = new_id("UsersGroups");
        rows("UsersGroups").push_back(json::object{{"id", id}, {"class", 2}, {"label", "Group " + id}});
        what = "insert group " + id;
        std::set<std::string> changed{"UsersGroups"};
        if (!parent.empty() && _random.chance(50)) {
            rows("UserGroupRelations")
                .push_back(json::object{{"id", new_id("UserGroupRelations")}, {"parentId", parent}, {"childId", id}});
            what += " in group " + parent;
            changed.insert("UserGroupRelations");
        }
        if (const std::string user = pick(users()); !user.empty() && _random.chance(70)) {
            rows("UserGroupRelations")
                .push_back(json::object{{"id", new_id("UserGroupRelations")}, {"parentId", id}, {"childId", user}});
            what += " holding user " + user;
            changed.insert("UserGroupRelations");
        }
        return changed;
    }
    std::set<std::string> delete_group(std::string& what) {
        const std::string id = pick(groups());
        if (id.empty() || rows("UsersGroups").size() < 2 + _doomed.size()) return insert_group(what);
        what = "delete group " + id + " (its memberships first)";
        std::set<std::string> changed;
        _doomed.emplace("UsersGroups", id);
        cascade(changed, "Rights", "userId", id);
        cascade(changed, "UserPropertyData", "baseId", id);
        cascade(changed, "UserGroupRelations", "childId", id);
        cascade(changed, "UserGroupRelations", "parentId", id);
        if (changed.empty() && !_batch.contains("UserGroupRelations")) {
            // Nothing names it, nor did earlier in this batch: it goes at once.
            _doomed.erase({"UsersGroups", id});
            erase_row("UsersGroups", id);
            what = "delete group " + id;
            return {"UsersGroups"};
        }
        return changed;
    }
    // A user's membership row names another group.
    std::set<std::string> move_user(std::string& what) {
        const std::vector<std::string> all_users = users();
        const std::set<std::string> user_ids(all_users.begin(), all_users.end());
        std::vector<json::object*> memberships;
        for (json::value& relation : rows("UserGroupRelations")) {
            if (user_ids.contains(std::string(relation.at("childId").as_string()))) {
                memberships.push_back(&relation.as_object());
            }
        }
        const std::string group = pick(groups());
        if (memberships.empty() || group.empty()) return add_relation(what);
        json::object& relation = *memberships[_random.below(memberships.size())];
        what = fmt::format("move user {} from group {} to group {}", json::serialize(relation["childId"]),
                           json::serialize(relation["parentId"]), group);
        relation["parentId"] = group;
        return {"UserGroupRelations"};
    }
    // A group moves under another one (never under itself or a group it
    // holds), or leaves the group it was in.
    std::set<std::string> move_group(std::string& what) {
        const std::string group = pick(groups());
        if (group.empty()) return insert_group(what);
        const std::set<std::string> below = group_and_members(group);
        std::vector<std::string> parents;
        for (const std::string& candidate : groups()) {
            if (!below.contains(candidate)) parents.push_back(candidate);
        }
        json::array& relations = rows("UserGroupRelations");
        auto held = std::find_if(relations.begin(), relations.end(), [&](const json::value& relation) {
            return relation.at("childId") == json::value(group);
        });
        if (held != relations.end() && (parents.empty() || _random.chance(25))) {
            what = "group " + group + " leaves group " + std::string(held->at("parentId").as_string());
            relations.erase(held);
        } else if (parents.empty()) {
            return move_user(what);
        } else if (const std::string parent = pick(parents); held != relations.end()) {
            what = "move group " + group + " to group " + parent;
            held->as_object()["parentId"] = parent;
        } else {
            what = "put group " + group + " in group " + parent;
            relations.push_back(
                json::object{{"id", new_id("UserGroupRelations")}, {"parentId", parent}, {"childId", group}});
        }
        return {"UserGroupRelations"};
    }
    // Another code text or description, another medium's uid, label or kind:
    // the owner stays.
    std::set<std::string> recode_credential(std::string& what) {
        const std::string model = _random.chance(50) ? "Codes" : "Media";
        if (rows(model).empty()) return rename_user_or_group(what);
        json::object& row = any(model).as_object();
        if (model == "Codes") {
            if (_random.chance(70)) {
                row["code"] = std::to_string(100000 + _random.below(900000));
            } else {
                row["description"] = fmt::format("PIN {}", _random.below(10));
            }
        } else {
            switch (_random.below(3)) {
            case 0: row["uid"] = fmt::format("04{:012X}", _random.next() & 0xffffffffffffULL); break;
            case 1: row["publicMediaLabel"] = fmt::format("M-{}", _random.below(10000)); break;
            default: row["brenkoMedium"] = !row["brenkoMedium"].as_bool(); break;
            }
        }
        what = "recode " + model + " " + id_of(row);
        return {model};
    }
    // Time profiles come and go (a profile taking its slots and rights
    // along); slots change their days and start.
    std::set<std::string> change_profile_rows(std::string& what) {
        switch (_random.below(4)) {
        case 0: {
            const std::string id = new_id("TimeProfiles");
            rows("TimeProfiles").push_back(json::object{{"id", id}, {"label", "Profile " + id}});
            what = "insert time profile " + id;
            if (_random.chance(50)) return {"TimeProfiles"};
            rows("TimeSlots").push_back(json::object{{"id", new_id("TimeSlots")},
                                                     {"timeProfileId", id},
                                                     {"startTime", "06:00:00"},
                                                     {"endTime", "22:00:00"},
                                                     {"monday", true},
                                                     {"tuesday", false},
                                                     {"wednesday", true},
                                                     {"thursday", false},
                                                     {"friday", true},
                                                     {"saturday", false},
                                                     {"sunday", false},
                                                     {"holiday", _random.chance(50)}});
            what += " with a slot";
            return {"TimeProfiles", "TimeSlots"};
        }
        case 1: {
            const std::string id = profile();
            if (rows("TimeProfiles").size() < 2 + _doomed.size() || id.empty()) return change_time_profiles(what);
            std::set<std::string> changed;
            _doomed.emplace("TimeProfiles", id);
            cascade(changed, "TimeSlots", "timeProfileId", id);
            cascade(changed, "Rights", "timeProfileId", id);
            what = "delete time profile " + id + " (its slots first)";
            if (changed.empty() && !_batch.contains("TimeSlots")) {
                _doomed.erase({"TimeProfiles", id});
                erase_row("TimeProfiles", id);
                what = "delete time profile " + id;
                return {"TimeProfiles"};
            }
            return changed;
        }
        case 2: {
            if (rows("TimeSlots").empty()) return change_time_profiles(what);
            json::object& slot = any("TimeSlots").as_object();
            static constexpr const char* days[] = {"monday", "tuesday", "wednesday", "thursday",
                                                   "friday", "saturday", "sunday",  "holiday"};
            const char* day = days[_random.below(std::size(days))];
            const json::value* before = slot.if_contains(day);
            slot[day] = before == nullptr || !before->is_bool() || !before->as_bool();
            what = fmt::format("time slot {}: {} changed", id_of(slot), day);
            return {"TimeSlots"};
        }
        default: {
            if (rows("TimeSlots").empty()) return change_time_profiles(what);
            json::object& slot = any("TimeSlots").as_object();
            slot["startTime"] = fmt::format("{:02}:15:00", _random.below(12));
            if (_random.chance(30)) slot["timeProfileId"] = profile();
            what = "time slot " + id_of(slot) + " starts at another time";
            return {"TimeSlots"};
        }
        }
    }
    json::object host_value(const std::string& accesspoint, json::value host) {
        return json::object{{"id", new_id("AccessPointPropertyData")},
                            {"baseId", accesspoint},
                            {"propertyId", host_property},
                            {"value", std::move(host)}};
    }
    json::value some_host() { return json::value(fmt::format("127.1.0.{}:8443", 1 + _random.below(8))); }
    // Access points come and go and change their function; authorization
    // points move to another access point.
    std::set<std::string> change_accesspoints(std::string& what) {
        switch (_random.below(4)) {
        case 0: {
            const std::string id = new_id("AccessPoints");
            rows("AccessPoints").push_back(json::object{{"id", id}, {"label", "Controller " + id}, {"function", 2}});
            std::set<std::string> changed{"AccessPoints"};
            what = "insert controller " + id;
            if (_random.chance(80)) {
                rows("AccessPointPropertyData").push_back(host_value(id, some_host()));
                changed.insert("AccessPointPropertyData");
                what += " with a host";
            }
            if (_random.chance(80)) {
                const std::string authpoint = new_id("AuthorizationPoints");
                rows("AuthorizationPoints")
                    .push_back(
                        json::object{{"id", authpoint}, {"label", "Reader " + authpoint}, {"accessPointId", id}});
                changed.insert("AuthorizationPoints");
                what += " and authorization point " + authpoint;
            }
            return changed;
        }
        case 1: {
            if (rows("AccessPoints").size() < 2) return change_points(what);
            const std::string id = id_of(any("AccessPoints"));
            const auto own = ids("AuthorizationPoints",
                                 [&](const json::value& row) { return row.at("accessPointId") == json::value(id); });
            if (own.size() == rows("AuthorizationPoints").size()) return change_points(what);
            std::set<std::string> changed{"AccessPoints"};
            erase_row("AccessPoints", id);
            for (const std::string& authpoint : own) {
                erase_row("AuthorizationPoints", authpoint);
                changed.insert("AuthorizationPoints");
                cascade(changed, "Rights", "authorizationPointId", authpoint);
                cascade(changed, "AuthPointPropertyData", "baseId", authpoint);
            }
            cascade(changed, "AccessPointPropertyData", "baseId", id);
            what = "delete access point " + id;
            return changed;
        }
        case 2: {
            json::object& accesspoint = any("AccessPoints").as_object();
            accesspoint["function"] = accesspoint["function"] == json::value(2) ? 1 : 2;
            what = "access point " + id_of(accesspoint) + " gets function " + json::serialize(accesspoint["function"]);
            return {"AccessPoints"};
        }
        default: {
            json::object& authpoint = any("AuthorizationPoints").as_object();
            authpoint["accessPointId"] = id_of(any("AccessPoints"));
            what = "authorization point " + id_of(authpoint) + " moves to access point " +
                   json::serialize(authpoint["accessPointId"]);
            return {"AuthorizationPoints"};
        }
        }
    }
    // A host changed, removed, shared with another controller, empty, or
    // given to an access point that had none.
    std::set<std::string> change_hosts(std::string& what) {
        std::vector<json::object*> hosts;
        for (json::value& row : rows("AccessPointPropertyData")) {
            if (row.at("propertyId") == json::value(host_property)) hosts.push_back(&row.as_object());
        }
        const auto without_host = ids("AccessPoints", [&](const json::value& accesspoint) {
            return std::none_of(hosts.begin(), hosts.end(),
                                [&](const json::object* host) { return host->at("baseId") == accesspoint.at("id"); });
        });
        const std::size_t kind = _random.below(5);
        if (hosts.empty() || (kind == 4 && !without_host.empty())) {
            const std::string accesspoint = pick(without_host);
            if (accesspoint.empty()) return change_accesspoints(what);
            rows("AccessPointPropertyData").push_back(host_value(accesspoint, some_host()));
            what = "access point " + accesspoint + " gets a host";
            return {"AccessPointPropertyData"};
        }
        json::object& host = *hosts[_random.below(hosts.size())];
        what = "host of access point " + json::serialize(host["baseId"]);
        switch (kind) {
        case 0: host["value"] = some_host(); what += " changed"; break;
        case 1:
            erase_row("AccessPointPropertyData", std::string(host["id"].as_string()));
            what += " removed";
            break;
        case 2: host["value"] = hosts[_random.below(hosts.size())]->at("value"); what += " shared"; break;
        default: host["value"] = _random.chance(50) ? json::value("") : json::value(nullptr); what += " empty"; break;
        }
        return {"AccessPointPropertyData"};
    }
    // The controller property definitions: renamed, another default, new
    // ones (for users, access points or authorization points) and removed
    // ones (with their values), and value specifications.
    std::set<std::string> change_properties(std::string& what) {
        std::set<std::string> parents;
        for (const json::value& row : rows("Properties")) parents.insert(std::string(row.at("parentId").as_string()));
        // Neither the nodes the host's path goes through nor the host itself,
        // nor (for a deletion) a property that others name as their parent.
        const auto changeable = ids("Properties", [](const json::value& row) {
            return std::stol(id_of(row)) > std::stol(host_property);
        });
        const auto leaves = ids("Properties", [&](const json::value& row) {
            return std::stol(id_of(row)) > std::stol(host_property) && !parents.contains(id_of(row));
        });
        switch (_random.below(5)) {
        case 0: {
            const std::string id = pick(changeable);
            if (id.empty()) return touch_model(what);
            for (json::value& row : rows("Properties")) {
                if (id_of(row) == id) row.as_object()["label"] = fmt::format("Property {}", _random.below(100));
            }
            what = "rename property " + id;
            return {"Properties"};
        }
        case 1: {
            json::object& property = any("Properties").as_object();
            property["defaultValue"] = _random.chance(50) ? json::value(_random.below(5)) : json::value("x");
            what = "property " + id_of(property) + " gets another default";
            return {"Properties"};
        }
        case 2: {
            static constexpr int classes[] = {1, 8, 32, 41};
            // Under the controller node mostly, else under the person node (no
            // controller property) while it is there.
            const bool person_node = std::any_of(rows("Properties").begin(), rows("Properties").end(),
                                                 [](const json::value& row) { return row.at("id") == "7"; });
            const std::string parent = person_node && _random.chance(20) ? "7" : "2";
            const std::string id = new_id("Properties");
            rows("Properties").push_back(json::object{{"id", id},
                                                      {"label", "Extra " + id},
                                                      {"classes", classes[_random.below(std::size(classes))]},
                                                      {"changeable", 1},
                                                      {"hidden", false},
                                                      {"propertyType", 1 + _random.below(2)},
                                                      {"parentId", parent},
                                                      {"valueSpecId", "0"},
                                                      {"defaultValue", ""}});
            what = "insert property " + id;
            std::set<std::string> changed{"Properties"};
            // A value for it now and then, for a user, an access point or an authorization point.
            if (_random.chance(60)) {
                static constexpr std::array<std::pair<const char*, const char*>, 3> owners = {
                    std::pair{"UserPropertyData", "UsersGroups"}, std::pair{"AccessPointPropertyData", "AccessPoints"},
                    std::pair{"AuthPointPropertyData", "AuthorizationPoints"}};
                const auto& [model, owner_model] = owners[_random.below(owners.size())];
                if (rows(owner_model).empty()) return changed;
                rows(model).push_back(json::object{{"id", new_id(model)},
                                                   {"baseId", id_of(any(owner_model))},
                                                   {"propertyId", id},
                                                   {"value", fmt::format("v{}", _random.below(100))}});
                changed.insert(model);
                what += std::string(" with a value in ") + model;
            }
            return changed;
        }
        case 3: {
            const std::string id = pick(leaves);
            if (id.empty()) return touch_model(what);
            std::set<std::string> changed{"Properties"};
            erase_row("Properties", id);
            for (const char* model : {"UserPropertyData", "AccessPointPropertyData", "AuthPointPropertyData"}) {
                cascade(changed, model, "propertyId", id);
            }
            what = "delete property " + id;
            return changed;
        }
        default: {
            json::array& specs = rows("PropertyValueSpecs");
            if (specs.empty() || _random.chance(40)) {
                const std::string id = new_id("PropertyValueSpecs");
                specs.push_back(json::object{{"id", id}, {"value", json::array{"low", "high", _random.below(9)}}});
                json::object& property = any("Properties").as_object();
                property["valueSpecId"] = id;
                what = "value specification " + id + " for property " + id_of(property);
                return {"PropertyValueSpecs", "Properties"};
            }
            json::object& spec = any("PropertyValueSpecs").as_object();
            spec["value"] = _random.chance(20) ? json::value(nullptr) : json::value(json::array{_random.below(9)});
            what = "value specification " + id_of(spec) + " changed";
            return {"PropertyValueSpecs"};
        }
        }
    }
    // One row of a model moved to the end of the answer, the rest as it was.
    std::set<std::string> reorder_rows(std::string& what) {
        const auto model = observed_model();
        if (model == _site.models.end() || model->second.size() < 2) return touch_model(what);
        json::array& all = model->second;
        const std::size_t moved = _random.below(all.size() - 1);
        json::value row = all[moved];
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(moved));
        what = "move row " + id_of(row) + " of " + model->first + " to the end";
        all.push_back(std::move(row));
        return {model->first};
    }

    // A notification whose model reads as it did: nothing to do, but a table all the same.
    // A model of the site that a preparation reads (a batch naming none
    // gives no table), or the end for SystemPropertyData. The relations of
    // authorization points are observed but read by none.
    std::map<std::string, json::array>::iterator observed_model() {
        std::vector<std::map<std::string, json::array>::iterator> observed;
        for (auto model = _site.models.begin(); model != _site.models.end(); ++model) {
            // Naming this model alone would bring no new table, while run_seed expects one for
            // each batch.
            if (model->first != wire_name(Models::authpoint_relations)) observed.push_back(model);
        }
        // The extra slot stands for SystemPropertyData, which has no rows here. With 8 observed
        // models, for example, below(9) gives 0 to 7 for a model and 8 for the end.
        const std::size_t chosen = _random.below(observed.size() + 1);
        return chosen == observed.size() ? _site.models.end() : observed[chosen];
    }
    std::set<std::string> touch_model(std::string& what) {
        const auto model = observed_model();
        // The end iterator must not be dereferenced, so it is turned into its name first. The site
        // itself is left as it was.
        const std::string name = model == _site.models.end() ? "SystemPropertyData" : model->first;
        what = "touch " + name;
        return {name};
    }
    // The same content with the fields of one row in the opposite order,
    // which the datasets then list in that order.
    std::set<std::string> reorder_fields(std::string& what) {
        const auto model = observed_model();
        // Neither the system properties nor an empty model has a row to reorder, so the step
        // becomes a mere touch, drawn anew.
        if (model == _site.models.end() || model->second.empty()) return touch_model(what);
        json::object& row = model->second[_random.below(model->second.size())].as_object();
        json::object reversed;
        // Walks from the last field to the first. An object lists its fields in the order of
        // insertion, so adding them this way reverses it: id, label, class becomes class, label,
        // id.
        for (auto field = row.end(); field != row.begin();) {
            --field;
            reversed.emplace(field->key(), field->value());
        }
        what = "reorder the fields of " + model->first + " " + id_of(row);
        // Replaces the row after the walk is done, since the loop still reads from it.
        row = std::move(reversed);
        return {model->first};
    }

    Site& _site;
    Random& _random;
    // Rows to delete in a later batch: model, id.
    std::set<std::pair<std::string, std::string>> _doomed;
    // The models the current batch changed so far.
    std::set<std::string> _batch;
};

// The two shapes of the generated sites: every right on the holder's own
// controller, or a tenth of them on any controller, carrying their holders
// into other controllers' datasets.
struct SiteKind {
    const char* name;
    unsigned local_rights_per_mille;
};
constexpr SiteKind local_site{"local", 1000};
constexpr SiteKind mixed_site{"mixed", 900};

// A generated site of a few controllers, users and rights.
Site small_site(std::uint64_t seed, SiteKind kind = local_site) {
    vantic_sim::SiteShape shape;
    shape.seed = seed;
    shape.users = 12;
    shape.groups = 4;
    shape.codes = 10;
    shape.media = 6;
    shape.rights = 20;
    shape.controllers = 3;
    shape.authpoints_per_controller = 3;
    shape.doors = 1;
    shape.time_profiles = 3;
    shape.holidays = 4;
    shape.group_depth = 2;
    shape.user_values_per_mille = 400;
    shape.local_rights_per_mille = kind.local_rights_per_mille;
    if (kind.local_rights_per_mille < 1000) {
        // Enough rights that some leave their area, and groups holding them.
        shape.rights = 40;
        shape.group_rights_per_mille = 250;
    }
    const json::object document = vantic_sim::generate_site(shape);
    Site site;
    for (const auto& [model, rows] : document.at("models").as_object()) {
        site.models.emplace(model, rows.as_array());
    }
    site.functions = document.at("mappings").at("AccessPointFunction").as_object();
    site.default_calendar = document.at("systemProperties").at("Regional/Holiday Calendar");
    return site;
}

int environment_number(const char* name, int fallback) {
    // An unset or empty variable gives the fallback. Text that is no number gives 0 through atoi,
    // which for the seed means "run the listed seeds" and for the steps means that the first table
    // alone is checked.
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// The loop's scheduler with every delay cut to the next turn of the loop: the
// stream's quiet times (the batching's and the assembly's) then cost no
// waiting, while what they order stays as it is: a batch's fetches run back
// to back within turns of their own, so the assembly still sees the last of
// their re-emissions only (the test checks one table per batch).
class NoWaitScheduler final : public rx::Scheduler {
public:
    explicit NoWaitScheduler(boost::asio::io_context& loop) : _loop(loop) {}
    rx::Subscription schedule(std::function<void()> action) override { return _loop.schedule(std::move(action)); }
    rx::Subscription schedule_after(Duration, std::function<void()> action) override {
        return _loop.schedule(std::move(action));
    }

private:
    rx::LoopScheduler _loop;
};

// JSON content in one canonical text: object members sorted by key, a
// number written by its value (1 and 1.0 alike), arrays in order. Two
// contents are equal exactly when their canonical texts are; written apart
// from the service's own comparisons and digests, to judge them.
void append_canonical(const json::value& value, std::string& out) {
    switch (value.kind()) {
    case json::kind::object: {
        std::vector<const json::key_value_pair*> members;
        for (const auto& member : value.get_object()) members.push_back(&member);
        std::sort(members.begin(), members.end(),
                  [](const auto* left, const auto* right) { return left->key() < right->key(); });
        out += '{';
        for (const auto* member : members) {
            out += json::serialize(json::string(member->key()));
            out += ':';
            append_canonical(member->value(), out);
            out += ',';
        }
        out += '}';
        return;
    }
    case json::kind::array:
        out += '[';
        for (const json::value& item : value.get_array()) {
            append_canonical(item, out);
            out += ',';
        }
        out += ']';
        return;
    case json::kind::double_: {
        const double number = value.get_double();
        if (number == std::floor(number) && std::abs(number) < 9.0e15) {
            out += std::to_string(static_cast<std::int64_t>(number));
        } else {
            out += json::serialize(value);
        }
        return;
    }
    default: out += json::serialize(value); return;
    }
}

std::string canonical(std::string_view text) {
    std::string out;
    append_canonical(json::parse(text), out);
    return out;
}

class Differential : public fixtures::PipelineTest {
protected:
    // Hands the site's current state to the fixture's server.
    void serve(const Site& site) {
        // Hands over every model, changed or not. The notification is then the only hint about
        // what to refetch, and a change that a batch fails to name would show up as a difference
        // from the rebuild.
        for (const auto& [model, rows] : site.models) set_model(model, rows);
        set_mapping(site.functions);
        set_holiday_calendar(site.default_calendar);
    }

    // The controllers stream as the service builds it, with its table recorded.
    rx::Subscription start(Recorder<ControllerTablePtr>& tables) {
        return tables.subscribe(create_controllers_stream(events, rpc), no_wait);
    }

    // The differences of the stream's table from the rebuild, empty when none.
    static std::string differences(const ControllerTable& streamed, const ControllerTable& rebuilt) {
        if (streamed.size() != rebuilt.size()) {
            return fmt::format("{} datasets streamed, {} rebuilt", streamed.size(), rebuilt.size());
        }
        for (std::size_t index = 0; index < streamed.size(); ++index) {
            if (streamed[index].host != rebuilt[index].host) {
                return fmt::format("dataset {}: host {} streamed, {} rebuilt", index,
                                   json::serialize(streamed[index].host.to_json()), json::serialize(rebuilt[index].host.to_json()));
            }
            const std::string streamed_text = text_of(streamed[index].dataset);
            const std::string rebuilt_text = text_of(rebuilt[index].dataset);
            if (streamed_text != rebuilt_text) {
                return fmt::format("dataset {} ({}):\n  streamed {}\n  rebuilt  {}", index,
                                   json::serialize(streamed[index].host.to_json()), streamed_text, rebuilt_text);
            }
        }
        return {};
    }

    // Where the comparison of a dataset with the one before it at the same
    // place (which may know them equal without reading them) disagrees with
    // the canonical forms of their JSON; empty when nowhere.
    static std::string misjudged_equality(const ControllerTable& before, const ControllerTable& after) {
        for (std::size_t index = 0; index < std::min(before.size(), after.size()); ++index) {
            const bool judged = content_equal(before[index].dataset, after[index].dataset);
            const bool read = canonical(text_of(before[index].dataset)) == canonical(text_of(after[index].dataset));
            if (judged != read) {
                return fmt::format("dataset {} ({}): judged {}, but the JSON forms are {}", index,
                                   json::serialize(after[index].host.to_json()), judged ? "equal" : "unequal",
                                   read ? "equal" : "unequal");
            }
        }
        return {};
    }

    // The updater's change decision, host by host, as the dispatch of a
    // table makes it: against the dataset each controller confirmed last
    // (every changed one is taken as delivered and confirmed, every
    // unchanged one renewed), and against only the digest of it, as for a
    // controller whose delivery failed. Both must find a dataset changed
    // exactly when its canonical JSON differs from the confirmed one's.
    class Confirmed {
    public:
        // Where the decision is wrong for `table`, empty when nowhere; then
        // takes `table` as confirmed.
        std::string misjudged(const ControllerTable& table) {
            std::string found;
            ComparisonMemo memo;
            ComparisonMemo digest_memo;
            std::map<ControllerHost, std::string> texts;
            for (const ControllerEntry& entry : table) {
                const ControllerHost& host = entry.host;
                const std::string text = text_of(entry.dataset);
                const auto last = _texts.find(host);
                const bool changed = canonical(text) != canonical(last == _texts.end() ? "{}" : last->second);
                const bool judged = _states.has_changed_controller_data(host, entry.dataset, &memo);
                const bool judged_by_digest = _digests.has_changed_controller_data(host, entry.dataset, &digest_memo);
                if (found.empty() && (judged != changed || judged_by_digest != changed)) {
                    found = fmt::format("host {}: judged {} (by the digest {}), but the JSON is {}",
                                        json::serialize(entry.host.to_json()), judged ? "changed" : "unchanged",
                                        judged_by_digest ? "changed" : "unchanged", changed ? "changed" : "unchanged");
                }
                if (judged) {
                    _states.set_controller_data(host, entry.dataset);
                } else {
                    _states.renew_controller_data(host, entry.dataset);
                }
                _digests.set_controller_data(host, entry.dataset);
                _digests.detach_controller_data(host);
                texts.emplace(host, text);
            }
            for (const auto& [host, text] : _texts) {
                if (!texts.contains(host)) {
                    _states.remove(host);
                    _digests.remove(host);
                }
            }
            _texts = std::move(texts);
            return found;
        }

    private:
        ControllerStates _states;
        ControllerStates _digests;
        std::map<ControllerHost, std::string> _texts;
    };

    // The given seeds, or the one QUARNSYNC_DIFFERENTIAL_SEED names, each
    // for QUARNSYNC_DIFFERENTIAL_STEPS steps (400), on both shapes of site,
    // once from a server that answers every column and once from one that
    // answers only those asked for.
    void run_seeds(std::vector<std::uint64_t> seeds, bool in_place) {
        const int steps = environment_number("QUARNSYNC_DIFFERENTIAL_STEPS", 400);
        const int seed = environment_number("QUARNSYNC_DIFFERENTIAL_SEED", 0);
        if (seed != 0) seeds = {static_cast<std::uint64_t>(seed)};
        for (const SiteKind kind : {local_site, mixed_site}) {
            for (const std::uint64_t one : seeds) {
                run_seed(one, kind, steps, in_place);
                if (HasFatalFailure()) return;
            }
        }
    }

    // The site as the server answers the stream's calls: the columns each
    // model was asked for, when the server answers only those.
    Site as_answered(const Site& site) const {
        if (!_projecting) return site;
        Site answered = site;
        for (const json::value& call : calls("Vantic.getModel")) {
            const auto model = answered.models.find(call.at(0).as_string());
            if (model != answered.models.end() && call.at(2).is_array()) {
                model->second = projected(site.rows(model->first), call.at(2).get_array());
            }
        }
        return answered;
    }

    void run_seed(std::uint64_t seed, SiteKind kind, int steps, bool in_place = false) {
        // Odd seeds from a server that answers the columns asked for.
        _projecting = seed % 2 == 1;
        project_columns(_projecting);
        const std::string label = fmt::format("seed {} ({} site{})", seed, kind.name,
                                              _projecting ? ", the columns asked for" : "");
        Site site = small_site(seed, kind);
        serve(site);

        Recorder<ControllerTablePtr> tables;
        const rx::Subscription subscription = start(tables);
        run();
        ASSERT_TRUE(tables.errors.empty()) << label << ": " << testing_support::what(tables.errors[0]);
        ASSERT_EQ(tables.values.size(), 1u) << label;
        ASSERT_EQ(differences(*tables.values.back(), rebuild(as_answered(site))), "") << label << ", first table";
        Confirmed confirmed;
        ASSERT_EQ(confirmed.misjudged(*tables.values.back()), "") << label << ", first table";

        Random random(seed);
        Changes changes(site, random);
        std::string history;
        for (int step = 1; step <= steps; ++step) {
            // One batch may carry several changes, as a quiet time gathers them.
            std::string settled;
            std::set<std::string> changed = changes.settle(settled);
            if (!settled.empty()) history += fmt::format("\n  step {}: {}", step, settled);
            const std::size_t batch = 1 + random.below(3);
            for (std::size_t change = 0; change < batch; ++change) {
                std::string what;
                changed.merge(changes.apply(what, in_place));
                history += fmt::format("\n  step {}: {}", step, what);
            }
            serve(site);
            notify(std::vector<std::string>(changed.begin(), changed.end()));
            ASSERT_TRUE(tables.errors.empty())
                << label << ": " << testing_support::what(tables.errors[0]) << history;
            ASSERT_EQ(tables.values.size(), static_cast<std::size_t>(step + 1)) << label << history;
            const std::string found = differences(*tables.values.back(), rebuild(as_answered(site)));
            ASSERT_EQ(found, "") << label << ", after" << history;
            const std::string misjudged = misjudged_equality(*tables.values[step - 1], *tables.values[step]);
            ASSERT_EQ(misjudged, "") << label << ", after" << history;
            ASSERT_EQ(confirmed.misjudged(*tables.values.back()), "") << label << ", after" << history;
        }
        subscription.dispose();
    }

    std::shared_ptr<NoWaitScheduler> no_wait = std::make_shared<NoWaitScheduler>(loop);

private:
    bool _projecting = false;
};


// Draws from the full list of changes, so rows come and go and tables may grow, shrink or change
// hosts between steps.
TEST_F(Differential, StreamedTablesEqualRebuildsFromScratchAfterEveryStep) { run_seeds({1, 2}, false); }

// Renames, credentials and rights valid for another time, credentials added,
// removed or given to another user, rights added, removed or changed,
// memberships, and users and groups added or removed, only: every dataset
// those do not reach is the one before over the new inputs, and must still be
// judged equal to it exactly when its JSON is.
TEST_F(Differential, TablesCarriedOverAfterChangesInPlaceEqualRebuildsFromScratch) { run_seeds({3, 4}, true); }


// A row that breaks a rule fails the stream with the text a rebuild fails
// with (model, row id, field), whether it is there from the start or comes
// with a later batch, after the stream has carried a few changes.
struct BadChange {
    std::string model;                 // the model changed, which the batch names
    std::vector<std::string> row_ids;  // one of them is named in the failure
};

struct BadRow {
    const char* name;
    const char* model;  // where the row goes, and the model the failure names
    const char* row;    // the row's JSON text; null when `change` makes the change
    const char* field;  // the field the failure names
    BadChange (*change)(Site&) = nullptr;
};

// GoogleTest finds this by its argument's namespace and prints the name for a failed parameter;
// without it the struct would appear as raw bytes.
void PrintTo(const BadRow& bad, std::ostream* out) { *out << bad.name; }

// A membership of groups, the parent's id first; none when the site has none.
std::pair<std::string, std::string> group_in_group(const Site& site) {
    std::set<std::string> groups;
    for (const json::value& row : site.rows("UsersGroups")) {
        if (row.at("class") != 1) groups.insert(id_of(row));
    }
    for (const json::value& relation : site.rows("UserGroupRelations")) {
        const std::string parent(relation.at("parentId").as_string());
        const std::string child(relation.at("childId").as_string());
        if (groups.contains(parent) && groups.contains(child)) return {parent, child};
    }
    return {};
}

// A group made a member of a group it holds: a cycle of two.
BadChange close_cycle_by_a_new_relation(Site& site) {
    const auto [parent, child] = group_in_group(site);
    json::array& relations = site.rows("UserGroupRelations");
    long highest = 0;
    for (const json::value& relation : relations) highest = std::max(highest, std::stol(id_of(relation)));
    relations.push_back(
        json::object{{"id", std::to_string(highest + 1)}, {"parentId", child}, {"childId", parent}});
    return {"UserGroupRelations", {parent, child}};
}

// A group's membership moved into the group itself.
BadChange close_cycle_by_a_move(Site& site) {
    const auto [parent, child] = group_in_group(site);
    for (json::value& relation : site.rows("UserGroupRelations")) {
        if (relation.at("parentId") == json::value(parent) && relation.at("childId") == json::value(child)) {
            relation.as_object()["parentId"] = child;
            break;
        }
    }
    return {"UserGroupRelations", {child}};
}

// The bool of the parameter tells when the row arrives: true for before the subscription, false
// for a batch after the first table.
class BadRowsInTheStream : public Differential, public testing::WithParamInterface<std::tuple<BadRow, bool>> {};

TEST_P(BadRowsInTheStream, FailTheStreamAsTheyFailARebuild) {
    const auto& [bad, from_the_start] = GetParam();
    Site site = small_site(7);
    Random random(7);
    Changes changes(site, random);
    std::string history;
    for (int step = 0; step < 5; ++step) {
        std::string what;
        changes.apply(what);
        history += "\n  " + what;
    }
    std::vector<std::string> row_ids;
    const auto make_bad_change = [&] {
        if (bad.change != nullptr) {
            BadChange made = bad.change(site);
            row_ids = std::move(made.row_ids);
            return made.model;
        }
        const json::value row = json::parse(bad.row);
        row_ids = {id_of(row)};
        site.rows(bad.model).push_back(row);
        return std::string(bad.model);
    };

    if (from_the_start) make_bad_change();
    serve(site);
    Recorder<ControllerTablePtr> tables;
    const rx::Subscription subscription = start(tables);
    run();
    std::size_t good_tables = 0;
    if (!from_the_start) {
        ASSERT_TRUE(tables.errors.empty()) << testing_support::what(tables.errors[0]) << history;
        // A few batches first, so that the stream has something to carry over.
        for (int step = 0; step < 3; ++step) {
            std::string what;
            const std::set<std::string> changed = changes.apply(what, step % 2 == 1);
            history += "\n  " + what;
            serve(site);
            notify(std::vector<std::string>(changed.begin(), changed.end()));
            ASSERT_TRUE(tables.errors.empty()) << testing_support::what(tables.errors[0]) << history;
        }
        good_tables = tables.values.size();
        ASSERT_EQ(good_tables, 4u) << history;
        const std::string model = make_bad_change();
        serve(site);
        notify({model});
    }
    ASSERT_FALSE(row_ids.empty()) << "the site has no place for the bad change" << history;

    std::string rebuild_failure;
    std::string failed_field;
    try {
        rebuild(site);
    } catch (const DataError& failure) {
        rebuild_failure = failure.what();
        failed_field = failure.field();
    }
    ASSERT_NE(rebuild_failure, "") << "the row breaks no rule" << history;
    // The text names the model, the row and the field (a cycle names the
    // groups on it instead of the field).
    const bool names_a_row = std::any_of(row_ids.begin(), row_ids.end(), [&](const std::string& id) {
        return rebuild_failure.starts_with(fmt::format("{} row '{}': ", bad.model, id));
    });
    EXPECT_TRUE(names_a_row) << rebuild_failure;
    EXPECT_EQ(failed_field, bad.field) << rebuild_failure;
    if (bad.change == nullptr) {
        EXPECT_NE(rebuild_failure.find(fmt::format("'{}'", bad.field)), std::string::npos) << rebuild_failure;
    }
    ASSERT_EQ(tables.errors.size(), 1u) << history;
    EXPECT_EQ(testing_support::what(tables.errors[0]), rebuild_failure) << history;
    EXPECT_EQ(tables.values.size(), good_tables);
    subscription.dispose();
}

// A user who holds a right loses the label in a batch that changes nothing
// else: the users and groups and the rights are prepared again from the last
// ones, and fail as a rebuild does.
TEST_F(Differential, LabelLostInARenameFailsTheStreamAsItFailsARebuild) {
    Site site = small_site(3);
    serve(site);
    Recorder<ControllerTablePtr> tables;
    const rx::Subscription subscription = start(tables);
    run();
    ASSERT_EQ(tables.values.size(), 1u);

    std::string holder;
    for (const json::value& right : site.rows("Rights")) {
        const json::value* user = right.as_object().if_contains("userId");
        if (user != nullptr && user->is_string()) holder = std::string(user->get_string());
    }
    ASSERT_NE(holder, "");
    for (json::value& row : site.rows("UsersGroups")) {
        if (row.at("id") == json::value(holder)) row.as_object().erase("label");
    }
    serve(site);
    notify({"UsersGroups"});

    std::string rebuild_failure;
    try {
        rebuild(site);
    } catch (const DataError& failure) {
        rebuild_failure = failure.what();
    }
    ASSERT_NE(rebuild_failure.find("'label'"), std::string::npos) << rebuild_failure;
    ASSERT_EQ(tables.errors.size(), 1u);
    EXPECT_EQ(testing_support::what(tables.errors[0]), rebuild_failure);
    subscription.dispose();
}

// A group deleted together with its memberships, or a time profile with its
// slots, notified in one batch: the site after the batch is valid, and the
// table must be the rebuild's. The group (the profile) is fetched before the
// rows that name it, and its preparation runs once on rows that still name it
// ("UserGroupRelations row '4': field 'parentId' names "14", which is not a
// group"); that failure must not end the stream.
struct DeletionInOneBatch {
    const char* name;
    void (*delete_rows)(Site&);
};

void PrintTo(const DeletionInOneBatch& deletion, std::ostream* out) { *out << deletion.name; }

class DeletionsInOneBatch : public Differential, public testing::WithParamInterface<DeletionInOneBatch> {};

void erase_rows(Site& site, std::string_view model, std::string_view field, const std::string& id) {
    json::array& rows = site.rows(model);
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const json::value& row) {
                                  const json::value* value = row.as_object().if_contains(field);
                                  return value != nullptr && *value == json::value(id);
                              }),
               rows.end());
}

TEST_P(DeletionsInOneBatch, GiveTheRebuildsTable) {
    Site site = small_site(2);
    serve(site);
    Recorder<ControllerTablePtr> tables;
    const rx::Subscription subscription = start(tables);
    run();
    ASSERT_EQ(tables.values.size(), 1u);

    GetParam().delete_rows(site);
    serve(site);
    std::vector<std::string> all;
    for (const auto& [model, rows] : site.models) all.push_back(model);
    notify(all);
    const ControllerTable rebuilt = rebuild(site);
    ASSERT_TRUE(tables.errors.empty()) << testing_support::what(tables.errors[0]);
    ASSERT_EQ(tables.values.size(), 2u);
    EXPECT_EQ(differences(*tables.values.back(), rebuilt), "");
    subscription.dispose();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeletionsInOneBatch,
    testing::Values(DeletionInOneBatch{"GroupAndItsMemberships",
                                       [](Site& site) {
                                           const std::string group = "14";
                                           erase_rows(site, "UsersGroups", "id", group);
                                           erase_rows(site, "UserGroupRelations", "parentId", group);
                                           erase_rows(site, "UserGroupRelations", "childId", group);
                                           erase_rows(site, "Rights", "userId", group);
                                           erase_rows(site, "UserPropertyData", "baseId", group);
                                       }},
                    DeletionInOneBatch{"TimeProfileAndItsSlots",
                                       [](Site& site) {
                                           const std::string profile = "2";
                                           erase_rows(site, "TimeProfiles", "id", profile);
                                           erase_rows(site, "TimeSlots", "timeProfileId", profile);
                                           erase_rows(site, "Rights", "timeProfileId", profile);
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Rows, BadRowsInTheStream,
    testing::Combine(
        testing::Values(
            BadRow{"SlotOfNoProfile", "TimeSlots",
                   R"({"id":"900","timeProfileId":"999","startTime":"07:00:00","endTime":"19:00:00"})",
                   "timeProfileId"},
            BadRow{"SlotEndingAtNoTime", "TimeSlots",
                   R"({"id":"901","timeProfileId":"1","startTime":"07:00:00","endTime":"25:99"})", "endTime"},
            BadRow{"HolidayOnNoDate", "Holidays",
                   R"({"id":"902","label":"X","startDate":"someday","endDate":"2026-01-02T00:00:00Z","Default":true,"Regional":true})",
                   "startDate"},
            BadRow{"RelationToNoGroup", "UserGroupRelations", R"({"id":"903","parentId":"99999","childId":"1"})",
                   "parentId"},
            BadRow{"RightWithoutAuthorizationPoint", "Rights",
                   R"({"id":"904","userId":"1","timeProfileId":"1","validFrom":null,"validTo":null})",
                   "authorizationPointId"},
            BadRow{"RightOfNoTimeProfile", "Rights",
                   R"({"id":"905","userId":"2","authorizationPointId":"1","timeProfileId":"999","validFrom":null,"validTo":null})",
                   "timeProfileId"},
            BadRow{"CodeOfNoOwner", "Codes",
                   R"({"id":"906","code":"123456","description":"PIN","validFrom":null,"validTo":null})", "userId"},
            BadRow{"MediumOfNoOwner", "Media", R"({"id":"907","uid":"04AABBCCDDEEFF","description":"Badge"})",
                   "userId"},
            BadRow{"PropertyUnderNoParent", "Properties",
                   R"({"id":"908","label":"X","classes":8,"changeable":1,"hidden":false,"propertyType":1,"parentId":"999","valueSpecId":"0"})",
                   "parentId"},
            BadRow{"AccessPointOfNoFunction", "AccessPoints", R"({"id":"909","label":"X"})", "function"},
            BadRow{"GroupMembersNoList", "UsersGroups", R"({"id":"910","class":2,"label":"G","userIds":5})",
                   "userIds"},
            BadRow{"RelationOfNoChild", "UserGroupRelations", R"({"id":"911","parentId":"13"})", "childId"},
            BadRow{"GroupCycleByANewRelation", "UsersGroups", nullptr, "groupIds", &close_cycle_by_a_new_relation},
            BadRow{"GroupCycleByAMove", "UsersGroups", nullptr, "groupIds", &close_cycle_by_a_move}),
        testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "FromTheStart" : "Later");
    });

}  // namespace
}  // namespace quarnsync
