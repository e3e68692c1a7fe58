/*
 * Builds a synthetic access-control site as one JSON document: rows with string ids grouped by
 * model, plus mappings, system properties and system information. A generator object walks the
 * models in a fixed sequence, and rows refer to each other by ids computed from their position
 * rather than looked up. The authorization point step has to come before the rights and the reader
 * values, because it leaves behind the point total and the list of points per controller that they
 * pick from. All random choices come from one number stream seeded from the shape, so adding,
 * removing or moving a draw changes everything drawn after it.
 */
#include "vantic-sim/site_generator.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace vantic_sim {

namespace json = boost::json;

namespace {

// splitmix64: small, fast and the same on every platform, so a seed always
// gives the same site.
class Random {
public:
    explicit Random(std::uint64_t seed) : _state(seed) {}

    // Advances the state by a fixed odd step, then mixes a copy of it. The unsigned arithmetic is
    // meant to wrap, and the mixed value is returned but not fed back into the state.
    std::uint64_t next() {
        std::uint64_t z = (_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // 0 <= result < bound; bound must not be 0.
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
    // True for about `share` draws in 1000: 0 never succeeds, 1000 or more always does, and 300
    // succeeds when the draw is 0 to 299. It consumes one number even when the outcome is certain.
    bool per_mille(unsigned share) { return below(1000) < share; }

private:
    std::uint64_t _state;
};

// Ids and references are written as text, while fields such as "function" or "class" stay
// integers.
std::string id(std::size_t number) { return std::to_string(number); }

// `number` becomes the row's own id and `parent` links it into the tree. The tree's inner nodes
// pass a null default, the leaves a real one.
json::object property_definition(std::size_t number, const char* label, std::size_t parent, int type, int classes,
                                 int changeable, json::value default_value) {
    return json::object{{"id", id(number)},          {"label", label},       {"classes", classes},
                        {"changeable", changeable}, {"hidden", false},      {"propertyType", type},
                        {"parentId", id(parent)},    {"valueSpecId", "0"},   {"defaultValue", std::move(default_value)}};
}

// `owner` is already an id in text form and may name a user, group, access point or authorization
// point; the model that receives the row decides which.
json::object property_value(std::size_t number, const std::string& owner, std::size_t property, json::value value) {
    return json::object{{"id", id(number)}, {"baseId", owner}, {"propertyId", id(property)}, {"value", std::move(value)}};
}

// Ids of the property definitions below.
enum Definition : std::size_t {
    // Counting starts at 1 because the root row gives 0 as its parent, so no definition may have
    // the id 0. The others follow in order, which makes floor 5 and department 8. Value rows store
    // these numbers, so definitions and values must use the same names.
    properties_root = 1,
    controller_node,
    host,
    password,
    floor,
    reader,
    person_node,
    department,
};

// Holds the shape, the random stream and what the authorization point step records for later
// steps.
class Generator {
public:
    explicit Generator(const SiteShape& shape) : _shape(shape), _random(shape.seed) {}

    // Call it once per object: a second call would append to the per-area lists again and continue
    // the random stream instead of restarting it. The calls are separate statements so that their
    // order, and with it the order of the draws, is fixed.
    json::object run() {
        json::object models;
        models["AccessPoints"] = accesspoints();
        models["AuthorizationPoints"] = authpoints();
        // Models without generated rows are still added as empty arrays, so the document names
        // them.
        models["AuthorizationPointRelations"] = json::array();
        models["UsersGroups"] = users_groups();
        models["UserGroupRelations"] = relations();
        models["Codes"] = codes();
        models["Media"] = media();
        models["TimeProfiles"] = time_profiles();
        models["TimeSlots"] = time_slots();
        models["Rights"] = rights();
        models["HolidayCalendars"] = json::array{json::object{{"id", "1"}, {"label", "Default"}},
                                                 json::object{{"id", "2"}, {"label", "Regional"}}};
        models["Holidays"] = holidays();
        models["Properties"] = property_definitions();
        models["PropertyValueSpecs"] = json::array();
        models["UserPropertyData"] = user_values();
        models["AccessPointPropertyData"] = accesspoint_values();
        models["AuthPointPropertyData"] = authpoint_values();
        models["SystemPropertyData"] = json::array();

        json::object document;
        document["models"] = std::move(models);
        // Names the numbers used in the "function" field of the access points: controllers are
        // written with 2 and doors with 1.
        document["mappings"] = json::object{
            {"AccessPointFunction", json::object{{"0", "None"}, {"1", "Door"}, {"2", "Controller"}, {"3", "Elevator"}}}};
        document["systemProperties"] = json::object{{"Regional/Holiday Calendar", 1}};
        document["systemInfo"] = json::object{{"softwareVersion", "1.12.0"}, {"productName", "Vantic (generated)"}};
        return document;
    }

private:
    // Access points 1..controllers are controllers, the doors follow.
    json::array accesspoints() {
        json::array rows;
        rows.reserve(_shape.controllers + _shape.doors);
        for (std::size_t number = 1; number <= _shape.controllers; ++number) {
            rows.push_back(json::object{{"id", id(number)}, {"label", fmt::format("Controller {}", number)}, {"function", 2}});
        }
        for (std::size_t number = 1; number <= _shape.doors; ++number) {
            // Door ids continue after the controllers: with 4 controllers, door 1 gets id 5.
            rows.push_back(json::object{{"id", id(_shape.controllers + number)},
                                        {"label", fmt::format("Door {}", number)},
                                        {"function", 1}});
        }
        return rows;
    }

    // Numbers the points 1..n without gaps, first those of the controllers and then one per door.
    // The absence of gaps is what lets a random id be drawn later without consulting the rows.
    json::array authpoints() {
        json::array rows;
        _area_authpoints.resize(_shape.controllers);
        auto add = [&](std::size_t accesspoint) {
            // Taken before the row is added, so the first point gets 1; the same number is
            // returned for the area list.
            const std::size_t number = rows.size() + 1;
            rows.push_back(json::object{{"id", id(number)},
                                        {"label", fmt::format("Reader {}", number)},
                                        {"accessPointId", id(accesspoint)}});
            return number;
        };
        for (std::size_t area = 0; area < _shape.controllers; ++area) {
            // Gives 1 up to the configured maximum: with 4, the draw is 0..3 and the count 1..4. A
            // maximum of 0 or 1 yields one point without a draw, which also keeps the bound passed
            // to below() from being 0.
            const std::size_t count = 1 + (_shape.authpoints_per_controller > 1
                                               ? _random.below(_shape.authpoints_per_controller)
                                               : 0);
            for (std::size_t index = 0; index < count; ++index) {
                _area_authpoints[area].push_back(add(area + 1));
            }
        }
        for (std::size_t door = 1; door <= _shape.doors; ++door) {
            // The returned number is dropped on purpose: doors belong to no area, so their points
            // are reachable through the site-wide pick alone and get no reader value.
            add(_shape.controllers + door);
        }
        _authpoint_count = rows.size();
        return rows;
    }

    // Users have the ids 1..users, groups the ids after them.
    std::string user_id(std::size_t user) const { return id(user + 1); }
    // Users and groups share one model and one id range: with 100 users, group 0 has id 101. A
    // field can therefore hold either kind without ambiguity.
    std::string group_id(std::size_t group) const { return id(_shape.users + group + 1); }
    // Areas are zero-based and dealt out in turn: with 4 controllers, group 5 falls into area 1,
    // whose access point id is 2. Without controllers the result is a placeholder 0 that must not
    // be used as an index.
    std::size_t group_area(std::size_t group) const { return _shape.controllers == 0 ? 0 : group % _shape.controllers; }
    // Divides by the group count, so callers check first that there are groups.
    std::size_t user_group(std::size_t user) const { return user % _shape.groups; }
    // A user inherits the area of the assigned group: with 10 groups and 4 controllers, user index
    // 13 is in group 3 and so in area 3. Without groups, users are spread over the controllers
    // directly.
    std::size_t user_area(std::size_t user) const {
        if (_shape.controllers == 0) return 0;
        return _shape.groups == 0 ? user % _shape.controllers : group_area(user_group(user));
    }

    json::array users_groups() {
        json::array rows;
        rows.reserve(_shape.users + _shape.groups);
        for (std::size_t user = 0; user < _shape.users; ++user) {
            rows.push_back(json::object{{"id", user_id(user)},
                                        {"class", 1},
                                        {"label", fmt::format("User {}", user + 1)},
                                        {"personnelNumber", fmt::format("P{:06}", user + 1)}});
        }
        for (std::size_t group = 0; group < _shape.groups; ++group) {
            rows.push_back(json::object{{"id", group_id(group)}, {"class", 2}, {"label", fmt::format("Group {}", group + 1)}});
        }
        return rows;
    }

    // Writes the group nesting first, then one membership per user; both kinds of edge use the
    // same row format.
    json::array relations() {
        json::array rows;
        rows.reserve(_shape.users + _shape.groups);
        auto add = [&](std::string parent, std::string child) {
            rows.push_back(json::object{{"id", id(rows.size() + 1)}, {"parentId", std::move(parent)}, {"childId", std::move(child)}});
        };
        // A depth of 0 is treated as 1, which keeps the remainder below defined and leaves all
        // groups unnested.
        const std::size_t depth = _shape.group_depth == 0 ? 1 : _shape.group_depth;
        for (std::size_t group = 0; group < _shape.groups; ++group) {
            // Each run of `depth` groups forms a chain. With depth 3, group 1 goes under 0 and
            // group 2 under 1, while group 3 starts a new chain.
            if (group % depth != 0) {
                add(group_id(group - 1), group_id(group));
            }
        }
        if (_shape.groups > 0) {
            for (std::size_t user = 0; user < _shape.users; ++user) {
                add(group_id(user_group(user)), user_id(user));
            }
        }
        return rows;
    }

    // Returns null unless the draw falls within `share` per mille. The years run from 2020 to
    // 2029, and days stop at 28 so that the date exists in every month. A null costs one draw and
    // a date four, so changing a share also shifts later values.
    json::value maybe_date(unsigned share) {
        if (!_random.per_mille(share)) return nullptr;
        return json::value(fmt::format("20{:02}-{:02}-{:02}T00:00:00", 20 + _random.below(10), 1 + _random.below(12),
                                       1 + _random.below(28)));
    }

    json::array codes() {
        json::array rows;
        rows.reserve(_shape.codes);
        // The user check in the condition leaves the array empty when there are no users and
        // protects the remainder in the body from a zero divisor.
        for (std::size_t number = 1; number <= _shape.codes && _shape.users > 0; ++number) {
            // Deals the codes out in rounds: with 100 users, code 101 goes to user index 0 again
            // as a second code.
            const std::size_t user = (number - 1) % _shape.users;
            rows.push_back(json::object{{"id", id(number)},
                                        {"userId", user_id(user)},
                                        {"code", fmt::format("{:06}", _random.below(1'000'000))},
                                        {"description", "PIN"},
                                        {"validFrom", maybe_date(300)},
                                        {"validTo", maybe_date(100)}});
        }
        return rows;
    }

    json::array media() {
        json::array rows;
        rows.reserve(_shape.media);
        for (std::size_t number = 1; number <= _shape.media && _shape.users > 0; ++number) {
            const std::size_t user = (number - 1) % _shape.users;
            rows.push_back(json::object{{"id", id(number)},
                                        {"userId", user_id(user)},
                                        {"uid", fmt::format("04{:012X}", _random.next() & 0xFFFFFFFFFFFFULL)},
                                        {"publicMediaLabel", fmt::format("M-{:06}", number)},
                                        {"description", "Badge"},
                                        {"brenkoMedium", false},
                                        {"validFrom", maybe_date(300)},
                                        {"validTo", maybe_date(100)},
                                        {"technicalMediaId", id(100'000 + number)}});
        }
        return rows;
    }

    json::array time_profiles() {
        json::array rows;
        for (std::size_t number = 1; number <= _shape.time_profiles; ++number) {
            rows.push_back(json::object{{"id", id(number)}, {"label", fmt::format("Profile {}", number)}});
        }
        return rows;
    }

    // Adds two slots per profile, one for weekdays and one for the weekend, so profile 3 owns
    // slots 5 and 6. The profile ids are the same 1..n that time_profiles() writes.
    json::array time_slots() {
        json::array rows;
        auto add = [&](std::size_t profile, const char* start, const char* end, bool weekdays, bool weekend) {
            rows.push_back(json::object{{"id", id(rows.size() + 1)},
                                        {"timeProfileId", id(profile)},
                                        {"startTime", start},
                                        {"endTime", end},
                                        {"monday", weekdays},
                                        {"tuesday", weekdays},
                                        {"wednesday", weekdays},
                                        {"thursday", weekdays},
                                        {"friday", weekdays},
                                        {"saturday", weekend},
                                        {"sunday", weekend},
                                        {"holiday", false}});
        };
        for (std::size_t profile = 1; profile <= _shape.time_profiles; ++profile) {
            add(profile, "07:00:00", "19:00:00", true, false);
            add(profile, "08:00:00", "12:30:00", false, true);
        }
        return rows;
    }

    // Picks a point for a holder in `area`. Callers must make sure that at least one point exists.
    std::size_t random_authpoint(std::size_t area) {
        // The order of the tests matters: the controller check comes before the indexing, and the
        // random draw comes last, so it is spent only when the area has points to choose from.
        if (_shape.controllers > 0 && !_area_authpoints[area].empty() && _random.per_mille(_shape.local_rights_per_mille)) {
            const auto& own = _area_authpoints[area];
            return own[_random.below(own.size())];
        }
        // Draws from every point of the site, doors and the holder's own area included, so the
        // share of local rights ends up slightly above the configured one.
        return 1 + _random.below(_authpoint_count);
    }

    json::array rights() {
        json::array rows;
        // Without points or holders no right can be formed. Leaving here also guarantees that the
        // draws below never get a bound of 0.
        if (_authpoint_count == 0 || _shape.users + _shape.groups == 0) return rows;
        rows.reserve(_shape.rights);
        for (std::size_t number = 1; number <= _shape.rights; ++number) {
            std::string holder;
            std::size_t area = 0;
            // With no groups the holder is a user, and with no users it is a group; both cases are
            // settled without a draw. The early return above has ruled out that both are missing.
            if (_shape.groups > 0 && (_shape.users == 0 || _random.per_mille(_shape.group_rights_per_mille))) {
                const std::size_t group = _random.below(_shape.groups);
                holder = group_id(group);
                area = group_area(group);
            } else {
                const std::size_t user = _random.below(_shape.users);
                holder = user_id(user);
                area = user_area(user);
            }
            // The extra 1 makes 0 a possible result and keeps the bound valid when there are no
            // profiles. No generated profile has the id 0.
            const std::size_t profile = _random.below(_shape.time_profiles + 1);
            rows.push_back(json::object{{"id", id(number)},
                                        {"userId", std::move(holder)},
                                        {"authorizationPointId", id(random_authpoint(area))},
                                        {"timeProfileId", id(profile)},
                                        {"validFrom", maybe_date(200)},
                                        {"validTo", maybe_date(100)}});
        }
        return rows;
    }

    // Dates come from the index alone and do not repeat: the month advances fastest, then the day,
    // then the year. Index 0 is 2025-01-01, index 1 is 2025-02-01, index 12 is 2025-01-02, and
    // index 324 starts 2026-01-01.
    json::array holidays() {
        json::array rows;
        rows.reserve(_shape.holidays);
        for (std::size_t index = 0; index < _shape.holidays; ++index) {
            // Days 1..27, so the next day is valid in every month.
            const std::size_t year = 2025 + index / (12 * 27);
            const std::size_t month = 1 + index % 12;
            const std::size_t day = 1 + (index / 12) % 27;
            rows.push_back(json::object{{"id", id(index + 1)},
                                        {"label", fmt::format("Holiday {}", index + 1)},
                                        {"startDate", fmt::format("{}-{:02}-{:02}T00:00:00Z", year, month, day)},
                                        {"endDate", fmt::format("{}-{:02}-{:02}T00:00:00Z", year, month, day + 1)},
                                        {"Default", _random.per_mille(900)},
                                        {"Regional", _random.per_mille(500)}});
        }
        return rows;
    }

    // Needs neither the shape nor the random stream, so the tree is the same for each generated
    // site. Rows take their ids from the enum, not from their position here.
    static json::array property_definitions() {
        return json::array{
            property_definition(properties_root, "Properties", 0, 0, 65535, 4, nullptr),
            property_definition(controller_node, "Controller", properties_root, 0, 41, 4, nullptr),
            property_definition(host, "Host", controller_node, 1, 8, 5, ""),
            property_definition(password, "Password", controller_node, 9, 8, 5, ""),
            property_definition(floor, "Floor", controller_node, 2, 1, 1, 0),
            property_definition(reader, "Reader", controller_node, 1, 32, 1, ""),
            property_definition(person_node, "Person", properties_root, 0, 1, 4, nullptr),
            property_definition(department, "Department", person_node, 1, 1, 1, ""),
        };
    }

    std::string controller_host(std::size_t area) const {
        if (_shape.first_controller_port != 0) {
            return fmt::format("127.0.0.1:{}", _shape.first_controller_port + area);
        }
        // Distinct loopback addresses: a generated site never points at a real network.
        const std::size_t number = area + 1;
        return fmt::format("127.{}.{}.{}:8443", 1 + ((number >> 16) & 127), (number >> 8) & 255, number & 255);
    }

    // Writes a host and a password row per controller, so area 2 (access point 3) gets value rows
    // 5 and 6. Doors get none.
    json::array accesspoint_values() {
        json::array rows;
        rows.reserve(2 * _shape.controllers);
        for (std::size_t area = 0; area < _shape.controllers; ++area) {
            rows.push_back(property_value(rows.size() + 1, id(area + 1), host, json::value(controller_host(area))));
            rows.push_back(property_value(rows.size() + 1, id(area + 1), password,
                                          json::value(fmt::format("{:016x}", _random.next()))));
        }
        return rows;
    }

    // Reads the lists filled by authpoints(); run before it, this would return an empty array.
    json::array authpoint_values() {
        json::array rows;
        for (const auto& area : _area_authpoints) {
            for (const std::size_t authpoint : area) {
                rows.push_back(property_value(rows.size() + 1, id(authpoint), reader,
                                              json::value(_random.per_mille(500) ? "osdp" : "wiegand")));
            }
        }
        return rows;
    }

    json::array user_values() {
        json::array rows;
        for (std::size_t user = 0; user < _shape.users; ++user) {
            // One draw per user decides about both values together, so a user has a floor and a
            // department or neither.
            if (_random.per_mille(_shape.user_values_per_mille)) {
                rows.push_back(property_value(rows.size() + 1, user_id(user), floor,
                                              static_cast<std::int64_t>(_random.below(20))));
                rows.push_back(property_value(rows.size() + 1, user_id(user), department,
                                              json::value(fmt::format("Department {}", _random.below(50)))));
            }
        }
        // Every tenth group gets a floor without a deciding draw: with 25 groups these are the
        // indexes 0, 10 and 20. Their row ids continue after those of the users.
        for (std::size_t group = 0; group < _shape.groups; group += 10) {
            rows.push_back(property_value(rows.size() + 1, group_id(group), floor,
                                          static_cast<std::int64_t>(_random.below(20))));
        }
        return rows;
    }

    // A reference, not a copy, so the shape must outlive the generator.
    const SiteShape& _shape;
    Random _random;
    // Ids of the authorization points by zero-based area; entry 0 belongs to access point 1.
    std::vector<std::vector<std::size_t>> _area_authpoints;
    // Total including the door points, and so also the highest point id.
    std::size_t _authpoint_count = 0;
};

}  // namespace

// The temporary generator lives until run() has returned, within the lifetime of `shape`, and the
// document is returned by value.
json::object generate_site(const SiteShape& shape) { return Generator(shape).run(); }

}  // namespace vantic_sim
