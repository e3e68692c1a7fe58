#include "quarnsync/preparations/rights.hpp"

#include "quarnsync/data_error.hpp"
#include "quarnsync/log.hpp"

#include <fmt/format.h>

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
    for (std::size_t index = 0; index < rights.size(); ++index) {
        const json::object& row = row_at(rights, index, rights_model);
        const auto* user_id = row.if_contains("userId");
        if (user_id == nullptr) {
            continue;
        }
        const IdText owner(*user_id);
        if (!owner.is_identifier() || (!users.contains(owner.text()) && !groups.contains(owner.text()))) {
            continue;
        }
        // Room for the four fields added below, so that adding them does not regrow the record.
        json::object copy(prepared.storage());
        copy.reserve(row.size() + 4);
        for (const auto& field : row) {
            copy.emplace(field.key(), field.value());
        }
        prepared.insert_or_assign(required_id(row, "id", rights_model), std::move(copy));
    }

    for (auto& entry : prepared) {
        json::object& right = entry.value().get_object();
        // Looked up before any field is added: adding fields may move the
        // right's own "userId" text, which `owner` refers to.
        const IdText owner(right.at("userId"));
        const auto user = users.find(owner.text());
        const auto group = groups.find(owner.text());
        right.insert_or_assign("accessPointId", access_point_of(right, authpoints));
        if (user != users.end()) {
            right.insert_or_assign("userName", required_label(user->value().as_object()));
        }
        if (group != groups.end()) {
            right.insert_or_assign("groupId", json::string(group->key()));
            right.insert_or_assign("groupName", required_label(group->value().as_object()));
            if (user == users.end()) {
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
