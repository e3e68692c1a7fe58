#include "quarnsync/assembly/dataset_plans.hpp"

#include "quarnsync/preparations/grouped_entries.hpp"
#include "quarnsync/preparations/rights.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/records.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quarnsync {

namespace {

// How the inputs of an assembly differ from those of the one before it,
// when only such that every record stands at its place: every input the
// same, but for the users and groups seen through new rows with the rights
// read again for their names (a rename), rights seen through rows changed
// outside what the preparation reads for their structure, and codes or
// media grouped as before from rows that changed only outside the grouping.
struct Changes {
    bool users_groups = false;
    bool rights = false;
    bool codes = false;
    bool media = false;
};

std::optional<Changes> changes_in_place(const ControllerDataset::Inputs& before, const ControllerDataset::Inputs& now) {
    if (now.accesspoints != before.accesspoints || now.accesspoint_authpoints != before.accesspoint_authpoints ||
        now.time_profiles != before.time_profiles || now.holidays != before.holidays ||
        now.properties != before.properties) {
        return std::nullopt;
    }
    if (now.accesspoint_rights == nullptr || before.accesspoint_rights == nullptr || now.users_groups == nullptr ||
        now.user_codes == nullptr || now.user_media == nullptr) {
        return std::nullopt;
    }
    Changes changes;
    if (now.users_groups != before.users_groups) {
        if (now.users_groups->renamed_from() != before.users_groups.get()) return std::nullopt;
        changes.users_groups = true;
    }
    if (now.accesspoint_rights != before.accesspoint_rights) {
        const PreparedRights* rights = &now.accesspoint_rights->rights();
        const PreparedRights* rights_before = &before.accesspoint_rights->rights();
        if (rights->carried_from() != rights_before ||
            rights->users_groups() != now.users_groups.get() ||
            rights_before->users_groups() != before.users_groups.get() || rights->size() != rights_before->size()) {
            return std::nullopt;
        }
        changes.rights = true;
    } else if (changes.users_groups) {
        // Rights that show the names of the users and groups before.
        return std::nullopt;
    }
    if (now.user_codes != before.user_codes) {
        if (now.user_codes->regrouped_from() != before.user_codes.get()) return std::nullopt;
        changes.codes = true;
    }
    if (now.user_media != before.user_media) {
        if (now.user_media->regrouped_from() != before.user_media.get()) return std::nullopt;
        changes.media = true;
    }
    return changes;
}

}  // namespace

void DatasetPlans::HostsByPosition::build(const ControllerTable& table, std::size_t member, std::size_t positions) {
    _added.clear();
    _added_count = 0;
    _starts.assign(positions + 1, 0);
    for (const ControllerEntry& entry : table) {
        for (const std::uint32_t position : entry.dataset.positions(member)) {
            if (position < positions) ++_starts[position + 1];
        }
    }
    for (std::size_t position = 0; position < positions; ++position) _starts[position + 1] += _starts[position];
    _hosts.assign(_starts[positions], 0);
    std::vector<std::uint32_t> next(_starts.begin(), _starts.end() - 1);
    for (std::size_t host = 0; host < table.size(); ++host) {
        for (const std::uint32_t position : table[host].dataset.positions(member)) {
            if (position < positions) _hosts[next[position]++] = static_cast<std::uint32_t>(host);
        }
    }
}

void DatasetPlans::HostsByPosition::add(const ControllerTable& table, std::size_t host, std::size_t member) {
    for (const std::uint32_t position : table[host].dataset.positions(member)) {
        _added[position].push_back(static_cast<std::uint32_t>(host));
        ++_added_count;
    }
}

template <class Mark>
void DatasetPlans::HostsByPosition::each(std::size_t position, Mark mark) const {
    if (position + 1 < _starts.size()) {
        for (std::uint32_t index = _starts[position]; index < _starts[position + 1]; ++index) mark(_hosts[index]);
    }
    if (const auto found = _added.find(static_cast<std::uint32_t>(position)); found != _added.end()) {
        for (const std::uint32_t host : found->second) mark(host);
    }
}

void DatasetPlans::index(std::size_t users, std::size_t groups, std::size_t rights) {
    _users.build(_table, ControllerDataset::USERS, users);
    _groups.build(_table, ControllerDataset::GROUPS, groups);
    _rights.build(_table, ControllerDataset::RIGHTS, rights);
}

ControllerTable DatasetPlans::assemble(std::shared_ptr<const ControllerDataset::Inputs> inputs) {
    std::optional<ControllerTable> table = carried(inputs);
    if (!table) {
        _memo.forget();
        table = assemble_datasets(inputs, nullptr, &_memo);
        _planned_again = table->size();
        _table = *table;
        _inputs = std::move(inputs);
        const std::size_t users = _inputs->users_groups != nullptr ? _inputs->users_groups->users().size() : 0;
        const std::size_t groups = _inputs->users_groups != nullptr ? _inputs->users_groups->groups().size() : 0;
        index(users, groups, _inputs->accesspoint_rights != nullptr ? _inputs->accesspoint_rights->rights().size() : 0);
        return std::move(*table);
    }
    _table = *table;
    _inputs = std::move(inputs);
    return std::move(*table);
}

std::optional<ControllerTable> DatasetPlans::carried(const std::shared_ptr<const ControllerDataset::Inputs>& inputs) {
    if (_inputs == nullptr || _table.empty()) return std::nullopt;
    const std::optional<Changes> changes = changes_in_place(*_inputs, *inputs);
    if (!changes) return std::nullopt;

    std::vector<bool> touched(_table.size(), false);
    std::size_t touched_count = 0;
    const auto mark = [&](std::uint32_t host) {
        if (host < touched.size() && !touched[host]) {
            touched[host] = true;
            ++touched_count;
        }
    };
    const UsersGroups& owners = *inputs->users_groups;
    const RecordList& users = owners.users();
    if (changes->users_groups) {
        for (const std::uint32_t position : owners.changed_users()) _users.each(position, mark);
        for (const std::uint32_t position : owners.changed_groups()) _groups.each(position, mark);
    }
    if (changes->rights) {
        for (const std::uint32_t position : inputs->accesspoint_rights->rights().changed_rights()) {
            _rights.each(position, mark);
        }
    }
    // A code or medium stands in the datasets of its user.
    const auto mark_owners = [&](const GroupedEntries& grouped) {
        for (std::size_t position = 0; position < grouped.view_count(); ++position) {
            if (!grouped.view_changed(position)) continue;
            const boost::json::value* owner = grouped.view_entry(position).field("userId");
            if (owner == nullptr) continue;
            const IdText owner_id(*owner);
            if (!owner_id.is_identifier()) continue;
            const std::size_t user = users.find(owner_id.text());
            if (user != RecordList::npos) _users.each(user, mark);
        }
    };
    if (changes->codes) mark_owners(*inputs->user_codes);
    if (changes->media) mark_owners(*inputs->user_media);

    // The other maps are the same as the last assembly's; codes and media, if
    // grouped anew, have every view at its place.
    ControllerTable table = assemble_datasets(inputs, &touched, &_memo);
    // The same access points and property values give the same hosts in the same order.
    if (table.size() != _table.size()) return std::nullopt;
    for (std::size_t host = 0; host < table.size(); ++host) {
        if (table[host].host != _table[host].host) return std::nullopt;
        if (!touched[host]) table[host].dataset = _table[host].dataset.rebound(inputs);
    }
    _planned_again = touched_count;
    // A change in place leaves the plans as they were; a plan that holds
    // other records all the same has them added to the index.
    for (std::size_t host = 0; host < table.size(); ++host) {
        if (!touched[host]) continue;
        const auto add = [&](HostsByPosition& hosts, std::size_t member) {
            const auto now = table[host].dataset.positions(member);
            const auto before = _table[host].dataset.positions(member);
            if (!std::equal(now.begin(), now.end(), before.begin(), before.end())) hosts.add(table, host, member);
        };
        add(_users, ControllerDataset::USERS);
        add(_groups, ControllerDataset::GROUPS);
        add(_rights, ControllerDataset::RIGHTS);
    }
    // Once the hosts added outnumber a quarter of those indexed, the index is built anew.
    if (4 * (_users.added() + _groups.added() + _rights.added()) > _users.size() + _groups.size() + _rights.size()) {
        _table = table;
        index(users.size(), owners.groups().size(), inputs->accesspoint_rights->rights().size());
    }
    return table;
}

}  // namespace quarnsync
