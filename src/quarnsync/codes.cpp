/*
 * Converts models and numeric codes to the form they take in JSON, and model names back to models.
 * One table serves the lookup by model, the search by name and the list of all models, and a
 * compile-time check ties its order to the enumeration. The conversion hooks, which Boost.JSON
 * finds through argument-dependent lookup, write a model as its name and a code as its integer.
 */
#include "quarnsync/codes.hpp"

#include <boost/json/value.hpp>

#include <algorithm>

namespace quarnsync {

namespace {

struct ModelName {
    Models model;
    std::string_view wire_name;
};

// Note the mix: the authorization point models are spelled out, their
// property values are not.
constexpr std::array<ModelName, 18> model_names{{
    {Models::codes, "Codes"},
    {Models::media, "Media"},
    {Models::rights, "Rights"},
    {Models::users_groups, "UsersGroups"},
    {Models::user_group_relations, "UserGroupRelations"},
    {Models::accesspoints, "AccessPoints"},
    {Models::authpoints, "AuthorizationPoints"},
    {Models::authpoint_relations, "AuthorizationPointRelations"},
    {Models::time_profiles, "TimeProfiles"},
    {Models::time_slots, "TimeSlots"},
    {Models::holiday_calendars, "HolidayCalendars"},
    {Models::holidays, "Holidays"},
    {Models::properties, "Properties"},
    {Models::property_value_specs, "PropertyValueSpecs"},
    {Models::user_property_data, "UserPropertyData"},
    {Models::accesspoint_property_data, "AccessPointPropertyData"},
    {Models::authpoint_property_data, "AuthPointPropertyData"},
    {Models::system_property_data, "SystemPropertyData"},
}};

// wire_name() uses the enumerator's value as an index, so a row out of place would give another
// model's name; the assertion below stops the build instead. A new enumerator needs a row at its
// own position and larger array sizes.
constexpr bool table_follows_enumeration() {
    for (std::size_t i = 0; i < model_names.size(); ++i) {
        if (static_cast<std::size_t>(model_names[i].model) != i) return false;
    }
    return true;
}
static_assert(table_follows_enumeration());

constexpr std::array<Models, 18> make_all_models() {
    std::array<Models, 18> models{};
    for (std::size_t i = 0; i < model_names.size(); ++i) models[i] = model_names[i].model;
    return models;
}

// The constraint admits the enumerations listed in Code and no others, so a hook for another
// enumeration does not compile until it is listed there.
template <Code E>
void store_number(boost::json::value& json, E code) {
    json = to_int(code);
}

}  // namespace

std::string_view wire_name(Models model) {
    // A value beyond the table makes at() throw std::out_of_range.
    return model_names.at(static_cast<std::size_t>(model)).wire_name;
}

const std::array<Models, 18>& all_models() {
    // Static storage keeps the returned reference valid after the call.
    static constexpr std::array<Models, 18> models = make_all_models();
    return models;
}

std::optional<Models> model_from_wire_name(std::string_view name) {
    const auto found = std::find_if(model_names.begin(), model_names.end(),
                                    [name](const ModelName& entry) { return entry.wire_name == name; });
    if (found == model_names.end()) return std::nullopt;
    return found->model;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Models model) {
    json = wire_name(model);
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Log::Level code) {
    store_number(json, code);
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Log::Source code) {
    store_number(json, code);
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Log::Flags code) {
    store_number(json, code);
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Property::Class code) {
    store_number(json, code);
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, Property::Type code) {
    store_number(json, code);
}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                Property::Changeability code) {
    store_number(json, code);
}

}  // namespace quarnsync
