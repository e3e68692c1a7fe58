#include "quarnsync/preparations/rights.hpp"

#include "quarnsync/data_error.hpp"
#include "quarnsync/log.hpp"

#include <fmt/format.h>

#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

constexpr std::string_view rights_model = "Rights";

const json::value& required_label(const json::object& record) {
    return required_field(record, "label", "UsersGroups");
}

const json::value& access_point_of(const json::object& right, const RecordMap& authpoints) {
    static const json::value none;
    const IdText authpoint_id(required_field(right, "authorizationPointId", rights_model));
    if (!authpoint_id.is_identifier()) {
        return none;
    }
    const auto* authpoint = authpoints.if_contains(authpoint_id.text());
    if (authpoint == nullptr || !authpoint->is_object()) {
        return none;
    }
    const auto* accesspoint_id = authpoint->get_object().if_contains("accessPointId");
    return accesspoint_id != nullptr ? *accesspoint_id : none;
}

}  // namespace

RecordMap prepare_rights(const json::array& rights, const RecordMap& authpoints, const json::object& users_groups) {
    log::debug("prepare_rights");
    const json::object& users = users_groups.at("users").as_object();
    const json::object& groups = users_groups.at("groups").as_object();

    RecordMap prepared(new_map_storage());
    prepared.reserve(rights.size());
    // The user and the group each kept right names, by the right's position
    // in `prepared`; a later right with the same id takes the earlier one's place.
    struct Owner {
        json::object::const_iterator user;
        json::object::const_iterator group;
    };
    std::vector<Owner> owners;
    owners.reserve(rights.size());
    for (std::size_t index = 0; index < rights.size(); ++index) {
        const json::object& row = row_at(rights, index, rights_model);
        const auto* user_id = row.if_contains("userId");
        if (user_id == nullptr) {
            continue;
        }
        const IdText owner(*user_id);
        if (!owner.is_identifier()) {
            continue;
        }
        const Owner found{users.find(owner.text()), groups.find(owner.text())};
        if (found.user == users.end() && found.group == groups.end()) {
            continue;
        }
        const IdText id(required_field(row, "id", rights_model));
        if (!id.is_identifier()) {
            required_id(row, "id", rights_model);
        }
        // Room for the four fields added below, so that adding them does not regrow the record.
        json::object copy(prepared.storage());
        copy.reserve(row.size() + 4);
        for (const auto& field : row) {
            copy.emplace(field.key(), field.value());
        }
        const std::size_t before = prepared.size();
        const auto placed = prepared.insert_or_assign(id.text(), std::move(copy)).first;
        const auto position = static_cast<std::size_t>(placed - prepared.begin());
        if (prepared.size() > before) {
            owners.push_back(found);
        } else {
            owners[position] = found;
        }
    }

    for (std::size_t position = 0; position < prepared.size(); ++position) {
        json::object& right = prepared.begin()[position].value().get_object();
        const Owner& owner = owners[position];
        right.insert_or_assign("accessPointId", access_point_of(right, authpoints));
        if (owner.user != users.end()) {
            right.insert_or_assign("userName", required_label(owner.user->value().as_object()));
        }
        if (owner.group != groups.end()) {
            right.insert_or_assign("groupId", json::string(owner.group->key(), prepared.storage()));
            right.insert_or_assign("groupName", required_label(owner.group->value().as_object()));
            if (owner.user == users.end()) {
                right.stable_erase("userId");
            }
        }
    }
    return prepared;
}

GroupedRecordMap prepare_accesspoint_rights(const RecordMap& rights) {
    log::debug("prepare_accesspoint_rights");
    return group_by(rights, "accessPointId", rights_model);
}

GroupedRecordMap prepare_accesspoint_rights(RecordMap&& rights) {
    log::debug("prepare_accesspoint_rights");
    return group_by(std::move(rights), "accessPointId", rights_model);
}

}  // namespace quarnsync
