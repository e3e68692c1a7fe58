#include "quarnsync/preparations/accesspoint_rights.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/records.hpp"
#include "quarnsync/service/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace quarnsync {

namespace json = boost::json;

std::span<const std::uint32_t> AccesspointRights::group(std::string_view accesspoint) const {
    if (_groups == nullptr) return {};
    const auto found = _groups->index.find(accesspoint);
    if (found == _groups->index.end()) return {};
    return _groups->positions[found->second];
}

json::object AccesspointRights::to_json() const {
    json::object grouped;
    if (_groups == nullptr) return grouped;
    grouped.reserve(_groups->owners.size());
    for (std::size_t group = 0; group < _groups->owners.size(); ++group) {
        json::object records(grouped.storage());
        for (const std::uint32_t position : _groups->positions[group]) {
            const RecordEntry right = entry(position);
            records.insert_or_assign(right.key(), right.to_json(records.storage()));
        }
        grouped.emplace(_groups->owners[group], std::move(records));
    }
    return grouped;
}

AccesspointRights prepare_accesspoint_rights(PreparedRights&& rights, const AccesspointRights* previous) {
    log::debug("prepare_accesspoint_rights");
    AccesspointRights grouped;
    grouped._rights = std::make_shared<const PreparedRights>(std::move(rights));
    const PreparedRights& prepared = *grouped._rights;
    if (previous != nullptr && previous->_rights != nullptr && prepared.carried_from() == previous->_rights.get() &&
        prepared.size() == previous->_rights->size()) {
        grouped._groups = previous->_groups;
        return grouped;
    }
    auto groups = std::make_shared<AccesspointRights::Groups>();
    for (std::size_t position = 0; position < prepared.size(); ++position) {
        const RecordEntry right(&prepared.right(position).view);
        const json::value& accesspoint_id = *right.field("accessPointId");
        const IdText accesspoint(accesspoint_id);
        if (accesspoint.is_null()) continue;
        if (!accesspoint.is_identifier()) {
            throw DataError(wire_name(Models::rights), right.key(), "accessPointId",
                            fmt::format("field 'accessPointId' is not an identifier: {}", json_text(accesspoint_id)));
        }
        auto found = groups->index.find(accesspoint.text());
        if (found == groups->index.end()) {
            // The index keys view the owners' texts, which a deque keeps in place.
            const std::string& owner = groups->owners.emplace_back(accesspoint.text());
            found = groups->index.emplace(owner, groups->positions.size()).first;
            groups->positions.emplace_back();
        }
        groups->positions[found->second].push_back(static_cast<std::uint32_t>(position));
    }
    grouped._groups = std::move(groups);
    return grouped;
}

}  // namespace quarnsync
