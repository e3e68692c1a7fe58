// The controllers stream, which refetches and prepares again only the models
// that a batch names and keeps everything else from earlier batches, against a
// rebuild of every dataset from scratch: after each step of a random sequence
// of inserts, updates and deletes, the two tables must hold the same datasets
// under the same hosts, in the same order, byte for byte; and each dataset
// must be judged equal to the one before it exactly when their JSON is.
//
// QUARNSYNC_DIFFERENTIAL_SEED=N runs one seed (the one a failure names);
// QUARNSYNC_DIFFERENTIAL_STEPS=N sets the steps per seed.
#include "pipeline_fixture.hpp"
#include "quarnsync/codes.hpp"
#include "quarnsync/delivery/change_detection.hpp"
#include "quarnsync/pipeline/controllers_stream.hpp"
#include "quarnsync/preparations/preparations.hpp"
#include "vantic-sim/site_generator.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;
using testing_support::Recorder;

// A small generator of our own: its sequence is the same on every platform,
// so a seed names one run wherever it is replayed.
class Random {
public:
    explicit Random(std::uint64_t seed) : _state(seed * 0x9e3779b97f4a7c15ULL + 1) {}
    std::uint64_t next() {
        _state ^= _state >> 12;
        _state ^= _state << 25;
        _state ^= _state >> 27;
        return _state * 0x2545f4914f6cdd1dULL;
    }
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound); }
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    std::uint64_t _state;
};

// The site as the server holds it: the rows of every model.
struct Site {
    std::map<std::string, json::array, std::less<>> models;
    json::object functions;
    json::value default_calendar;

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
    const GroupedRecords accesspoint_rights =
        std::make_shared<const GroupedEntries>(prepare_accesspoint_rights(std::move(prepared_rights)));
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

std::string text_of(const ControllerDataset& dataset) {
    std::string text;
    dataset.append_json(text);
    return text;
}

std::string id_of(const json::value& row) { return std::string(row.at("id").as_string()); }

// Random changes that a server could make, each keeping the site valid (a
// deleted row takes the rows that name it along, as the server's own
// deletions do). Each names the models it changed.
class Changes {
public:
    Changes(Site& site, Random& random) : _site(site), _random(random) {}

    // One random change; its description goes to `what`. With `in_place`,
    // only changes of rows outside what the preparations read for their
    // structure, whose datasets the assembly carries over.
    std::set<std::string> apply(std::string& what, bool in_place = false) {
        using Change = std::set<std::string> (Changes::*)(std::string&);
        static constexpr Change in_place_changes[] = {
            &Changes::rename_user_or_group,
            &Changes::retime_credential,
            &Changes::retime_right,
            &Changes::touch_model,
        };
        if (in_place) return (this->*in_place_changes[_random.below(std::size(in_place_changes))])(what);
        static constexpr Change changes[] = {
            &Changes::rename_user_or_group, &Changes::insert_user,      &Changes::delete_user,
            &Changes::insert_right,         &Changes::update_right,     &Changes::delete_right,
            &Changes::change_credential,    &Changes::add_relation,     &Changes::remove_relation,
            &Changes::change_time_profiles, &Changes::change_holidays,  &Changes::switch_calendar,
            &Changes::change_points,        &Changes::change_user_value, &Changes::change_point_value,
            &Changes::touch_model,          &Changes::reorder_fields,
        };
        return (this->*changes[_random.below(std::size(changes))])(what);
    }

private:
    json::array& rows(std::string_view model) { return _site.rows(model); }
    json::value& any(std::string_view model) { return rows(model)[_random.below(rows(model).size())]; }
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
        return ids("UsersGroups", [](const json::value& row) { return row.at("class") != 1; });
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
        if (id.empty()) return insert_user(what);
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
                                              {"timeProfileId", id_of(any("TimeProfiles"))},
                                              {"validFrom", date()},
                                              {"validTo", date()}});
        what = "insert right " + id + " of " + holder + " on " + authpoint;
        return {"Rights"};
    }
    std::set<std::string> update_right(std::string& what) {
        if (rows("Rights").empty()) return insert_right(what);
        json::object& right = any("Rights").as_object();
        what = "update right " + id_of(right);
        switch (_random.below(3)) {
        case 0: right["authorizationPointId"] = id_of(any("AuthorizationPoints")); break;
        case 1: right["timeProfileId"] = id_of(any("TimeProfiles")); break;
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
                              {"timeProfileId", id_of(any("TimeProfiles"))},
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
            holiday["Default"] = !holiday["Default"].as_bool();
            holiday["label"] = fmt::format("Holiday {}", _random.below(100));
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
        if (!values.empty() && _random.chance(60)) {
            json::object& value = any("UserPropertyData").as_object();
            const auto floor = static_cast<std::int64_t>(_random.below(30));
            // Now and then the same number as another kind of JSON number.
            value["value"] = _random.chance(30) ? json::value(static_cast<double>(floor)) : json::value(floor);
            what = "user value " + id_of(value);
        } else if (!values.empty() && _random.chance(40)) {
            const std::string id = id_of(any("UserPropertyData"));
            erase_row("UserPropertyData", id);
            what = "delete user value " + id;
        } else {
            const std::string user = pick(users());
            const json::value* floor_type = nullptr;
            for (const json::value& row : values) floor_type = row.as_object().if_contains("propertyId");
            if (user.empty() || floor_type == nullptr) return rename_user_or_group(what);
            for (const json::value& row : values) {
                if (row.at("baseId") == json::value(user)) return rename_user_or_group(what);
            }
            const std::string id = new_id("UserPropertyData");
            values.push_back(json::object{{"id", id}, {"baseId", user}, {"propertyId", *floor_type},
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
        } else if (value.at("value").as_string().find(':') != json::string::npos) {
            // A host: the controller moves to another address (or shares one).
            value["value"] = fmt::format("127.1.0.{}:8443", 1 + _random.below(6));
        } else {
            value["value"] = fmt::format("{:016x}", _random.next());
        }
        what = "change " + model + " " + id_of(value);
        return {model};
    }

    // A notification whose model reads as it did: nothing to do, but a table all the same.
    // A model of the site that a preparation reads (a batch naming none
    // gives no table), or the end for SystemPropertyData. The relations of
    // authorization points are observed but read by none.
    std::map<std::string, json::array>::iterator observed_model() {
        std::vector<std::map<std::string, json::array>::iterator> observed;
        for (auto model = _site.models.begin(); model != _site.models.end(); ++model) {
            if (model->first != wire_name(Models::authpoint_relations)) observed.push_back(model);
        }
        const std::size_t chosen = _random.below(observed.size() + 1);
        return chosen == observed.size() ? _site.models.end() : observed[chosen];
    }
    std::set<std::string> touch_model(std::string& what) {
        const auto model = observed_model();
        const std::string name = model == _site.models.end() ? "SystemPropertyData" : model->first;
        what = "touch " + name;
        return {name};
    }
    // The same content with the fields of one row in the opposite order,
    // which the datasets then list in that order.
    std::set<std::string> reorder_fields(std::string& what) {
        const auto model = observed_model();
        if (model == _site.models.end() || model->second.empty()) return touch_model(what);
        json::object& row = model->second[_random.below(model->second.size())].as_object();
        json::object reversed;
        for (auto field = row.end(); field != row.begin();) {
            --field;
            reversed.emplace(field->key(), field->value());
        }
        what = "reorder the fields of " + model->first + " " + id_of(row);
        row = std::move(reversed);
        return {model->first};
    }

    Site& _site;
    Random& _random;
};

// A generated site of a few controllers, users and rights.
Site small_site(std::uint64_t seed) {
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
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

class Differential : public fixtures::PipelineTest {
protected:
    // Hands the site's current state to the fixture's server.
    void serve(const Site& site) {
        for (const auto& [model, rows] : site.models) set_model(model, rows);
        set_mapping(site.functions);
        set_holiday_calendar(site.default_calendar);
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

    // Where the updater's comparison of a dataset with the one before it
    // (which may know them equal without reading them) disagrees with a
    // comparison of their JSON forms; empty when nowhere.
    static std::string misjudged_equality(const ControllerTable& before, const ControllerTable& after) {
        for (std::size_t index = 0; index < std::min(before.size(), after.size()); ++index) {
            const bool judged = content_equal(before[index].dataset, after[index].dataset);
            const bool read = content_equal(ControllerDataset(before[index].dataset.to_json()),
                                            ControllerDataset(after[index].dataset.to_json()));
            if (judged != read) {
                return fmt::format("dataset {} ({}): judged {}, but the JSON forms are {}", index,
                                   json::serialize(after[index].host.to_json()), judged ? "equal" : "unequal",
                                   read ? "equal" : "unequal");
            }
        }
        return {};
    }

    // The given seeds, or the one QUARNSYNC_DIFFERENTIAL_SEED names, each
    // for QUARNSYNC_DIFFERENTIAL_STEPS steps (25).
    void run_seeds(std::vector<std::uint64_t> seeds, bool in_place) {
        const int steps = environment_number("QUARNSYNC_DIFFERENTIAL_STEPS", 25);
        const int seed = environment_number("QUARNSYNC_DIFFERENTIAL_SEED", 0);
        if (seed != 0) seeds = {static_cast<std::uint64_t>(seed)};
        for (const std::uint64_t one : seeds) {
            run_seed(one, steps, in_place);
            if (HasFatalFailure()) return;
        }
    }

    void run_seed(std::uint64_t seed, int steps, bool in_place = false) {
        Site site = small_site(seed);
        serve(site);

        Recorder<ControllerTablePtr> tables;
        const rx::Subscription subscription = tables.subscribe(create_controllers_stream(events, rpc), scheduler);
        run();
        ASSERT_EQ(tables.values.size(), 1u) << "seed " << seed;
        ASSERT_EQ(differences(*tables.values.back(), rebuild(site)), "") << "seed " << seed << ", first table";

        Random random(seed);
        Changes changes(site, random);
        std::string history;
        for (int step = 1; step <= steps; ++step) {
            // One batch may carry several changes, as a quiet time gathers them.
            std::set<std::string> changed;
            const std::size_t batch = 1 + random.below(3);
            for (std::size_t change = 0; change < batch; ++change) {
                std::string what;
                changed.merge(changes.apply(what, in_place));
                history += fmt::format("\n  step {}: {}", step, what);
            }
            serve(site);
            notify(std::vector<std::string>(changed.begin(), changed.end()));
            ASSERT_TRUE(tables.errors.empty())
                << "seed " << seed << ": " << testing_support::what(tables.errors[0]) << history;
            ASSERT_EQ(tables.values.size(), static_cast<std::size_t>(step + 1)) << "seed " << seed << history;
            const std::string found = differences(*tables.values.back(), rebuild(site));
            ASSERT_EQ(found, "") << "seed " << seed << ", after" << history;
            const std::string misjudged = misjudged_equality(*tables.values[step - 1], *tables.values[step]);
            ASSERT_EQ(misjudged, "") << "seed " << seed << ", after" << history;
        }
        subscription.dispose();
    }
};


TEST_F(Differential, StreamedTablesEqualRebuildsFromScratchAfterEveryStep) { run_seeds({1, 2}, false); }

// Renames, and credentials and rights valid for another time, only: the
// datasets they do not reach are carried over from the table before, and must
// still be judged equal to it exactly when their JSON is.
TEST_F(Differential, TablesCarriedOverAfterChangesInPlaceEqualRebuildsFromScratch) { run_seeds({3, 4}, true); }


// A row that breaks a rule fails the stream with the text a rebuild fails
// with (model, row id, field), whether it is there from the start or comes
// with a later batch.
struct BadRow {
    const char* name;
    const char* model;
    const char* row;
};

void PrintTo(const BadRow& bad, std::ostream* out) { *out << bad.name; }

class BadRowsInTheStream : public Differential, public testing::WithParamInterface<std::tuple<BadRow, bool>> {};

TEST_P(BadRowsInTheStream, FailTheStreamAsTheyFailARebuild) {
    const auto& [bad, from_the_start] = GetParam();
    Site site = small_site(7);
    Random random(7);
    Changes changes(site, random);
    std::string ignored;
    for (int step = 0; step < 5; ++step) changes.apply(ignored);
    const auto add_bad_row = [&] { site.rows(bad.model).push_back(json::parse(bad.row)); };

    if (from_the_start) add_bad_row();
    serve(site);
    Recorder<ControllerTablePtr> tables;
    const rx::Subscription subscription = tables.subscribe(create_controllers_stream(events, rpc), scheduler);
    run();
    if (!from_the_start) {
        ASSERT_EQ(tables.values.size(), 1u);
        add_bad_row();
        serve(site);
        notify({bad.model});
    }

    std::string rebuild_failure;
    try {
        rebuild(site);
    } catch (const DataError& failure) {
        rebuild_failure = failure.what();
    }
    ASSERT_NE(rebuild_failure, "") << "the row breaks no rule";
    ASSERT_EQ(tables.errors.size(), 1u);
    EXPECT_EQ(testing_support::what(tables.errors[0]), rebuild_failure);
    EXPECT_EQ(tables.values.size(), from_the_start ? 0u : 1u);
    subscription.dispose();
}

// A user who holds a right loses the label in a batch that changes nothing
// else: the users and groups and the rights are prepared again from the last
// ones, and fail as a rebuild does.
TEST_F(Differential, LabelLostInARenameFailsTheStreamAsItFailsARebuild) {
    Site site = small_site(3);
    serve(site);
    Recorder<ControllerTablePtr> tables;
    const rx::Subscription subscription = tables.subscribe(create_controllers_stream(events, rpc), scheduler);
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

INSTANTIATE_TEST_SUITE_P(
    Rows, BadRowsInTheStream,
    testing::Combine(
        testing::Values(
            BadRow{"SlotOfNoProfile", "TimeSlots",
                   R"({"id":"900","timeProfileId":"999","startTime":"07:00:00","endTime":"19:00:00"})"},
            BadRow{"SlotEndingAtNoTime", "TimeSlots",
                   R"({"id":"901","timeProfileId":"1","startTime":"07:00:00","endTime":"25:99"})"},
            BadRow{"HolidayOnNoDate", "Holidays",
                   R"({"id":"902","label":"X","startDate":"someday","endDate":"2026-01-02T00:00:00Z","Default":true})"},
            BadRow{"RelationToNoGroup", "UserGroupRelations", R"({"id":"903","parentId":"99999","childId":"1"})"},
            BadRow{"RightWithoutAuthorizationPoint", "Rights",
                   R"({"id":"904","userId":"1","timeProfileId":"1","validFrom":null,"validTo":null})"}),
        testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "FromTheStart" : "Later");
    });

}  // namespace
}  // namespace quarnsync
