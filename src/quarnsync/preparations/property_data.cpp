/*
 * Groups property values by owner, and splits grouped user data so that each owner lands in
 * exactly one half.
 */
#include "quarnsync/preparations/property_data.hpp"

namespace quarnsync {

namespace json = boost::json;

GroupedRecordMap prepare_property_data(const RowTable& property_data, std::string_view model) {
    return group_by(property_data, "baseId", model);
}

json::object prepare_user_group_properties(const GroupedRecordMap& user_group_properties,
                                           const UsersGroups& users_groups) {
    const RecordList& users = users_groups.users();
    // Both halves and the result share one storage, so moving the halves in hands over their
    // contents; Boost.JSON copies element by element when the storages differ.
    const json::storage_ptr storage = new_map_storage();
    GroupedRecordMap user_properties(storage);
    GroupedRecordMap group_properties(storage);
    for (const auto& owner : user_group_properties) {
        GroupedRecordMap& target = users.contains(owner.key()) ? user_properties : group_properties;
        target.emplace(owner.key(), owner.value());
    }
    json::object split(storage);
    split.emplace("user_properties", std::move(user_properties));
    split.emplace("group_properties", std::move(group_properties));
    return split;
}

}  // namespace quarnsync
