#include "quarnsync/preparations/accesspoint_rights.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/records.hpp"
#include "quarnsync/service/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

namespace {

// The "accessPointId" of the right at `position`; null for a right without
// an access point. A DataError for one that is no identifier.
const json::value* accesspoint_of(const PreparedRights& rights, std::size_t position) {
    const RecordEntry right(&rights.right(position).view);
    const json::value& accesspoint_id = *right.field("accessPointId");
    const IdText accesspoint(accesspoint_id);
    if (accesspoint.is_null()) return nullptr;
    if (!accesspoint.is_identifier()) {
        throw DataError(wire_name(Models::rights), right.key(), "accessPointId",
                        fmt::format("field 'accessPointId' is not an identifier: {}", json_text(accesspoint_id)));
    }
    return &accesspoint_id;
}

}  // namespace

AccesspointRights prepare_accesspoint_rights(PreparedRights&& rights, const AccesspointRights* previous) {
    log::debug("prepare_accesspoint_rights");
    using Groups = AccesspointRights::Groups;
    AccesspointRights grouped;
    grouped._rights = std::make_shared<const PreparedRights>(std::move(rights));
    const PreparedRights& prepared = *grouped._rights;
    const bool previous_known = previous != nullptr && previous->_rights != nullptr && previous->_groups != nullptr;
    if (previous_known && prepared.carried_from() == previous->_rights.get() &&
        prepared.size() == previous->_rights->size()) {
        grouped._groups = previous->_groups;
        return grouped;
    }
    auto groups = std::make_shared<Groups>();
    const auto group_of = [&](std::string_view accesspoint) -> std::vector<std::uint32_t>& {
        auto found = groups->index.find(accesspoint);
        if (found == groups->index.end()) {
            // The index keys view the owners' texts, which a deque keeps in place.
            const std::string& owner = groups->owners.emplace_back(accesspoint);
            found = groups->index.emplace(owner, groups->positions.size()).first;
            groups->positions.emplace_back();
        }
        return groups->positions[found->second];
    };

    if (previous_known && prepared.read_again_from() == previous->_rights.get()) {
        // Rights found again keep their access points: the groups before
        // hold them at their new positions, and only the rights read from
        // their rows are looked at. The access points stand in the order of
        // their first right, as grouping every right orders them.
        const Groups& before = *previous->_groups;
        std::vector<std::uint32_t> now_of(previous->_rights->size(), PreparedRights::no_right);
        std::vector<std::uint32_t> read;
        for (std::uint32_t position = 0; position < prepared.size(); ++position) {
            const std::uint32_t right_before = prepared.right_before(position);
            if (right_before != PreparedRights::no_right) {
                now_of[right_before] = position;
            } else {
                read.push_back(position);
            }
        }
        std::vector<std::vector<std::uint32_t>> found_again(before.owners.size());
        for (std::size_t group = 0; group < before.owners.size(); ++group) {
            for (const std::uint32_t position : before.positions[group]) {
                if (now_of[position] != PreparedRights::no_right) found_again[group].push_back(now_of[position]);
            }
        }
        std::vector<std::vector<std::uint32_t>> added(before.owners.size());
        // Access points no right named before, in the order of their first right.
        std::deque<std::string> new_accesspoints;
        std::unordered_map<std::string_view, std::vector<std::uint32_t>> added_new;
        for (const std::uint32_t position : read) {
            const json::value* accesspoint_id = accesspoint_of(prepared, position);
            if (accesspoint_id == nullptr) continue;
            const IdText accesspoint(*accesspoint_id);
            if (const auto found = before.index.find(accesspoint.text()); found != before.index.end()) {
                added[found->second].push_back(position);
                continue;
            }
            auto found = added_new.find(accesspoint.text());
            if (found == added_new.end()) {
                found = added_new.emplace(new_accesspoints.emplace_back(accesspoint.text()), std::vector<std::uint32_t>())
                            .first;
            }
            found->second.push_back(position);
        }
        // Each group's positions ascending, then the groups by their first.
        struct Made {
            std::string_view accesspoint;
            std::vector<std::uint32_t> positions;
        };
        std::vector<Made> made;
        made.reserve(before.owners.size() + new_accesspoints.size());
        for (std::size_t group = 0; group < before.owners.size(); ++group) {
            std::vector<std::uint32_t> positions;
            positions.reserve(found_again[group].size() + added[group].size());
            std::merge(found_again[group].begin(), found_again[group].end(), added[group].begin(), added[group].end(),
                       std::back_inserter(positions));
            if (!positions.empty()) made.push_back({before.owners[group], std::move(positions)});
        }
        for (const std::string& accesspoint : new_accesspoints) {
            made.push_back({accesspoint, std::move(added_new[accesspoint])});
        }
        std::sort(made.begin(), made.end(),
                  [](const Made& left, const Made& right) { return left.positions.front() < right.positions.front(); });
        for (Made& group : made) group_of(group.accesspoint) = std::move(group.positions);
        grouped._groups = std::move(groups);
        return grouped;
    }

    for (std::uint32_t position = 0; position < prepared.size(); ++position) {
        if (const json::value* accesspoint_id = accesspoint_of(prepared, position)) {
            group_of(IdText(*accesspoint_id).text()).push_back(position);
        }
    }
    grouped._groups = std::move(groups);
    return grouped;
}

}  // namespace quarnsync
