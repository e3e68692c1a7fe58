/*
 * Groups fetched property values by the object that owns them, and divides such groups between
 * users and the rest.
 */
#include "quarnsync/preparations/property_data.hpp"

#include <utility>

namespace quarnsync {

namespace json = boost::json;

GroupedRecordMap prepare_property_data(const RowTable& property_data, std::string_view model,
                                       json::storage_ptr storage) {
    return group_by(property_data, "baseId", model, std::move(storage));
}

json::object prepare_user_group_properties(GroupedRecordMap user_group_properties, const UsersGroups& users_groups) {
    const RecordList& users = users_groups.users();
    // All three objects below are built on this storage because Boost.JSON moves a value without
    // copying only between equal storages; with another one, each moved group would be copied
    // element by element.
    const json::storage_ptr& storage = user_group_properties.storage();
    GroupedRecordMap user_properties(storage);
    GroupedRecordMap group_properties(storage);
    for (auto& owner : user_group_properties) {
        GroupedRecordMap& target = users.contains(owner.key()) ? user_properties : group_properties;
        target.emplace(owner.key(), std::move(owner.value()));
    }
    json::object split(storage);
    split.emplace("user_properties", std::move(user_properties));
    split.emplace("group_properties", std::move(group_properties));
    return split;
}

}  // namespace quarnsync
