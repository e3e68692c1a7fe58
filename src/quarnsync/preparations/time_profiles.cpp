/*
 * Turns time slot and time profile rows into record maps keyed by id, then nests every slot under
 * the profile it names. Slots are prepared first, since their finished map is the input from which
 * the profiles are filled. Both steps put in a built-in record "0", and the built-in slot points
 * at the built-in profile. Bad field values surface as a DataError naming the slot's row and
 * field.
 */
#include "quarnsync/preparations/time_profiles.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/preparations/date_time.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/service/log.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace quarnsync {

namespace json = boost::json;

namespace {

const std::string_view slots_model = wire_name(Models::time_slots);
const std::string_view profiles_model = wire_name(Models::time_profiles);

json::object always_slot() {
    return json::object{
        {"id", "0"},         {"timeProfileId", "0"}, {"startTime", "00:00:00"}, {"endTime", "23:59:00"},
        {"monday", true},    {"tuesday", true},      {"wednesday", true},       {"thursday", true},
        {"friday", true},    {"saturday", true},     {"sunday", true},          {"holiday", true},
    };
}

json::object always_profile() { return json::object{{"id", "0"}, {"label", "always"}}; }

std::string end_of_last_second(const json::object& slot) {
    const json::value& end = required_field(slot, "endTime", slots_model);
    const auto* text = end.if_string();
    try {
        // Thrown only to reach the handler below, so a value that is no string and a text that
        // cannot be read as a time are reported alike.
        if (text == nullptr) {
            throw std::invalid_argument(fmt::format("not a time text: {}", json_text(end)));
        }
        return fix_time(*text, {}, {.second = 59});
    } catch (const std::invalid_argument& failure) {
        throw DataError(slots_model, row_id_of(slot), "endTime",
                        fmt::format("field 'endTime': {}", failure.what()));
    }
}

}  // namespace

RecordMap prepare_timeslots(const RowTable& timeslots) {
    log::debug("prepare_timeslots");
    RecordMap slots = key_by_id(timeslots, slots_model);
    // Replaces a row that came with id "0". Put in before the loop, so its "23:59:00" becomes
    // 23:59:59 like the other ends.
    slots.insert_or_assign("0", always_slot());
    for (auto& entry : slots) {
        json::object& slot = entry.value().get_object();
        slot.insert_or_assign("endTime", end_of_last_second(slot));
    }
    return slots;
}

RecordMap prepare_timeprofiles(const RowTable& timeprofiles, const RecordMap& timeslots) {
    log::debug("prepare_timeprofiles");
    RecordMap profiles = key_by_id(timeprofiles, profiles_model);
    // Must stand before slots are assigned: the always-slot names profile "0" and would otherwise
    // raise the DataError below.
    profiles.insert_or_assign("0", always_profile());
    for (auto& entry : profiles) {
        // Gives a profile without slots an empty map, and discards any "timeslots" its row
        // carried.
        entry.value().get_object().insert_or_assign("timeslots", json::object());
    }
    for (const auto& entry : timeslots) {
        const json::object& slot = entry.value().as_object();
        const IdText profile_id(required_field(slot, "timeProfileId", slots_model));
        json::value* profile = profile_id.is_identifier() ? profiles.if_contains(profile_id.text()) : nullptr;
        if (profile == nullptr) {
            throw DataError(slots_model, row_id_of(slot), "timeProfileId",
                            fmt::format("field 'timeProfileId' names {}, which is not a time profile",
                                        json_text(slot.at("timeProfileId"))));
        }
        const std::string slot_id = required_id(slot, "id", slots_model);
        // Stores a copy of the slot; at() relies on the map made above.
        profile->get_object().at("timeslots").get_object().insert_or_assign(slot_id, slot);
    }
    return profiles;
}

}  // namespace quarnsync
