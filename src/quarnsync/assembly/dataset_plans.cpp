#include "quarnsync/assembly/dataset_plans.hpp"

#include "quarnsync/preparations/grouped_entries.hpp"
#include "quarnsync/preparations/rights.hpp"
#include "quarnsync/preparations/users_groups.hpp"
#include "quarnsync/records/records.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // A right stands in one dataset at most, and so do most users and groups
    // of a site whose rights stay with their holders' controllers: then one
    // host per position is all there is to know.
    _starts.clear();
    _hosts.assign(positions, no_host);
    bool one_each = true;
    for (std::size_t host = 0; host < table.size() && one_each; ++host) {
        for (const std::uint32_t position : table[host].dataset.positions(member)) {
            if (position >= positions) continue;
            std::uint32_t& held_by = _hosts[position];
            if (held_by == no_host) {
                held_by = static_cast<std::uint32_t>(host);
            } else if (held_by != host) {
                one_each = false;
                break;
            }
        }
    }
    if (one_each) return;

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

template <class Mark>
void DatasetPlans::HostsByPosition::each(std::size_t position, Mark mark) const {
    if (_starts.empty()) {
        if (position < _hosts.size() && _hosts[position] != no_host) mark(_hosts[position]);
        return;
    }
    if (position + 1 >= _starts.size()) return;
    for (std::uint32_t index = _starts[position]; index < _starts[position + 1]; ++index) mark(_hosts[index]);
}

void DatasetPlans::index() {
    const std::size_t users = _inputs->users_groups != nullptr ? _inputs->users_groups->users().size() : 0;
    const std::size_t groups = _inputs->users_groups != nullptr ? _inputs->users_groups->groups().size() : 0;
    const std::size_t rights =
        _inputs->accesspoint_rights != nullptr ? _inputs->accesspoint_rights->rights().size() : 0;
    _users.build(_table, ControllerDataset::USERS, users);
    _groups.build(_table, ControllerDataset::GROUPS, groups);
    _rights.build(_table, ControllerDataset::RIGHTS, rights);
    _host_of_accesspoint.clear();
    for (std::size_t host = 0; host < _table.size(); ++host) {
        for (const RecordEntry accesspoint : _table[host].dataset.member("accesspoints")) {
            _host_of_accesspoint.emplace(accesspoint.key(), static_cast<std::uint32_t>(host));
        }
    }
}

ControllerTable DatasetPlans::assemble(std::shared_ptr<const ControllerDataset::Inputs> inputs) {
    std::optional<ControllerTable> table = carried(inputs);
    if (table) {
        // The plans kept are the table's, rebound.
        _inputs = std::move(inputs);
        return std::move(*table);
    }
    table = replanned_where_reached(inputs);
    if (!table) {
        table = assemble_datasets(inputs);
        _renewed = table->size();
    }
    _table = *table;
    _inputs = std::move(inputs);
    index();
    return std::move(*table);
}

std::optional<ControllerTable> DatasetPlans::replanned_where_reached(
    const std::shared_ptr<const ControllerDataset::Inputs>& inputs) {
    if (_inputs == nullptr || _table.empty()) return std::nullopt;
    const ControllerDataset::Inputs& before = *_inputs;
    const ControllerDataset::Inputs& now = *inputs;
    if (now.accesspoints != before.accesspoints || now.accesspoint_authpoints != before.accesspoint_authpoints ||
        now.time_profiles != before.time_profiles || now.holidays != before.holidays ||
        now.properties != before.properties) {
        return std::nullopt;
    }
    if (now.users_groups == nullptr || before.users_groups == nullptr || now.accesspoint_rights == nullptr ||
        before.accesspoint_rights == nullptr || now.user_codes == nullptr || now.user_media == nullptr) {
        return std::nullopt;
    }
    const bool owners_changed = now.users_groups != before.users_groups;
    // Where each user and each group before stands now, when not at its
    // place: found by its key (none for one gone).
    Moves moves;
    if (owners_changed && !now.users_groups->keeps_owners_of(*before.users_groups)) {
        static_assert(UsersGroups::Places::gone == no_place);
        UsersGroups::Places places = now.users_groups->places_of(*before.users_groups);
        moves[ControllerDataset::USERS] = std::move(places.users);
        moves[ControllerDataset::GROUPS] = std::move(places.groups);
    }
    // Codes and media the same, or grouped again with every one before at its place.
    for (const auto& [grouped, grouped_before] : {std::pair{&now.user_codes, &before.user_codes},
                                                  std::pair{&now.user_media, &before.user_media}}) {
        if (*grouped != *grouped_before && (*grouped)->regrouped_from() != grouped_before->get()) return std::nullopt;
    }
    // Rights of rows that read alike show the same when prepared with the
    // same users and groups (which know the owners by their places) and the
    // same authorization points.
    const PreparedRights& rights = now.accesspoint_rights->rights();
    const PreparedRights& rights_before = before.accesspoint_rights->rights();
    if (rights.users_groups() != now.users_groups.get() || rights_before.users_groups() != before.users_groups.get() ||
        rights.authpoints() != rights_before.authpoints()) {
        return std::nullopt;
    }

    std::vector<bool> replan(_table.size(), false);
    const auto mark = [&replan](std::uint32_t host) {
        if (host < replan.size()) replan[host] = true;
    };
    const RecordList& users_before = before.users_groups->users();
    // The datasets that held the user (a user new since holds none yet).
    const auto mark_user = [&](std::string_view key) {
        const std::size_t user = users_before.find(key);
        if (user != RecordList::npos) _users.each(user, mark);
    };

    // Users and groups gone, moved to another group of their own, or written
    // otherwise (a name, the members of a group, the groups it reaches): the
    // datasets that hold them. One new since comes into a dataset through a
    // right or the members of a group.
    if (owners_changed) {
        const auto now_of = [&moves](std::size_t member, std::uint32_t position) {
            return moves[member] ? (*moves[member])[position] : position;
        };
        const UsersGroups& owners = *now.users_groups;
        const UsersGroups& owners_before = *before.users_groups;
        const auto mark_changed = [&](std::size_t member, const RecordList& list, const RecordList& list_before,
                                      const HostsByPosition& hosts) {
            for (std::uint32_t position = 0; position < list_before.size(); ++position) {
                const std::uint32_t now_position = now_of(member, position);
                bool changed = now_position == no_place;
                if (!changed && member == ControllerDataset::USERS) {
                    const std::size_t group = owners.group_of_user(now_position);
                    const std::size_t group_before = owners_before.group_of_user(position);
                    changed = (group == RecordList::npos) != (group_before == RecordList::npos) ||
                              (group != RecordList::npos &&
                               now_of(ControllerDataset::GROUPS, static_cast<std::uint32_t>(group_before)) != group);
                }
                if (!changed) {
                    const RecordEntry record = list.at(now_position);
                    const RecordEntry record_before = list_before.at(position);
                    changed = !same_view(record, record_before) && !content_equal(record, record_before);
                }
                if (changed) hosts.each(position, mark);
            }
        };
        mark_changed(ControllerDataset::USERS, owners.users(), users_before, _users);
        mark_changed(ControllerDataset::GROUPS, owners.groups(), owners_before.groups(), _groups);
    }

    // The rights: where each right before stands now, and the datasets of
    // those changed or gone, and of the access points of those new or changed.
    if (&rights == &rights_before) {
        // Rights that show the names of the users and groups before.
        if (owners_changed) return std::nullopt;
    } else if (rights.carried_from() == &rights_before && rights.size() == rights_before.size()) {
        // Every right at its place, some seen through rows changed since.
        for (const std::uint32_t right : rights.changed_rights()) _rights.each(right, mark);
    } else {
        if (rights.rows() == nullptr || rights_before.rows() == nullptr) return std::nullopt;
        const std::optional<std::vector<std::uint32_t>> rows_before = rights.rows()->rows_before(*rights_before.rows());
        if (!rows_before) return std::nullopt;
        const std::vector<bool> changed_rows =
            rights.rows()->changes_since(*rights_before.rows())->changed_rows(rows_before->size());
        constexpr std::uint32_t none = PreparedRights::no_right;
        // A right found again through its row, when that row stands unchanged and still shows it.
        std::vector<std::uint32_t>& now_of = moves[ControllerDataset::RIGHTS].emplace(rights_before.size(), none);
        std::vector<bool> found_again(rights.size(), false);
        for (std::size_t row = 0; row < rows_before->size(); ++row) {
            const std::uint32_t last_row = (*rows_before)[row];
            if (last_row == RowTable::no_row || changed_rows[row]) continue;
            const std::uint32_t right = rights.right_of_row(row);
            const std::uint32_t right_before = rights_before.right_of_row(last_row);
            if (right == none || right_before == none) continue;
            now_of[right_before] = right;
            found_again[right] = true;
        }
        for (std::uint32_t right = 0; right < now_of.size(); ++right) {
            if (now_of[right] == none) _rights.each(right, mark);
        }
        for (std::uint32_t right = 0; right < found_again.size(); ++right) {
            if (found_again[right]) continue;
            const boost::json::value* accesspoint = now.accesspoint_rights->entry(right).field("accessPointId");
            if (accesspoint == nullptr) continue;
            const IdText id(*accesspoint);
            if (!id.is_identifier()) continue;
            const auto found = _host_of_accesspoint.find(std::string(id.text()));
            if (found != _host_of_accesspoint.end()) mark(found->second);
        }
    }

    // Codes and media changed, added, removed or given to another user: the
    // datasets of their users.
    for (const GroupedEntries* grouped : {now.user_codes.get(), now.user_media.get()}) {
        if (grouped == before.user_codes.get() || grouped == before.user_media.get()) continue;
        for (const std::uint32_t position : grouped->changed_views()) {
            const boost::json::value* owner = grouped->view_entry(position).field("userId");
            if (owner == nullptr) continue;
            const IdText owner_id(*owner);
            if (owner_id.is_identifier()) mark_user(owner_id.text());
        }
        for (const std::string& owner : grouped->changed_owners()) mark_user(owner);
    }
    return replanned(inputs, replan, moves);
}

std::optional<ControllerTable> DatasetPlans::replanned(const std::shared_ptr<const ControllerDataset::Inputs>& inputs,
                                                       const std::vector<bool>& replan, const Moves& moves) {
    const auto planned_again = static_cast<std::size_t>(std::count(replan.begin(), replan.end(), true));
    // Past a quarter of the hosts, planning them all costs no more.
    if (planned_again > _table.size() / 4 + 1) return std::nullopt;

    ControllerTable table = assemble_datasets(inputs, &replan);
    if (table.size() != _table.size()) return std::nullopt;
    for (std::size_t host = 0; host < table.size(); ++host) {
        if (!(table[host].host == _table[host].host)) return std::nullopt;
    }
    for (std::size_t host = 0; host < table.size(); ++host) {
        if (replan[host]) continue;
        ControllerDataset dataset = _table[host].dataset;
        dataset.rebind(inputs);
        for (std::size_t member = 0; member < moves.size(); ++member) {
            if (!moves[member]) continue;
            const std::vector<std::uint32_t>& now_of = *moves[member];
            const std::span<const std::uint32_t> held = dataset.positions(member);
            const bool moved = std::any_of(held.begin(), held.end(),
                                           [&](std::uint32_t position) { return now_of[position] != position; });
            if (!moved) continue;
            std::vector<std::uint32_t> positions;
            positions.reserve(held.size());
            for (const std::uint32_t position : held) positions.push_back(now_of[position]);
            dataset.replace_positions(member, std::move(positions));
        }
        table[host].dataset = std::move(dataset);
    }
    _renewed = planned_again;
    return table;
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
    // The positions whose records changed, and the hosts that hold them.
    auto changed = std::make_shared<ControllerDataset::ChangedPositions>();
    // Each member's positions are met in ascending order.
    const auto flag = [&](std::size_t member, std::uint32_t position) { changed->positions[member].push_back(position); };
    const UsersGroups& owners = *inputs->users_groups;
    const RecordList& users = owners.users();
    const PreparedRights& rights = inputs->accesspoint_rights->rights();
    if (changes->users_groups) {
        for (const std::uint32_t position : owners.changed_users()) {
            flag(ControllerDataset::USERS, position);
            _users.each(position, mark);
        }
        for (const std::uint32_t position : owners.changed_groups()) {
            flag(ControllerDataset::GROUPS, position);
            _groups.each(position, mark);
        }
        // The rights show the names of their owners: those of the owners
        // renamed, when the rights tell them; else those of a dataset that
        // holds a renamed owner are compared whole.
        if (const std::vector<std::uint32_t>* renamed = rights.renamed_rights()) {
            for (const std::uint32_t position : *renamed) {
                flag(ControllerDataset::RIGHTS, position);
                _rights.each(position, mark);
            }
        } else {
            changed->every[ControllerDataset::RIGHTS] = true;
        }
    }
    if (changes->rights) {
        for (const std::uint32_t position : rights.changed_rights()) {
            flag(ControllerDataset::RIGHTS, position);
            _rights.each(position, mark);
        }
        std::vector<std::uint32_t>& flagged = changed->positions[ControllerDataset::RIGHTS];
        std::sort(flagged.begin(), flagged.end());
        flagged.erase(std::unique(flagged.begin(), flagged.end()), flagged.end());
    }
    // A code or medium stands in the datasets of its user. The datasets of
    // users whose codes or media were added, removed or moved to another
    // user list them again.
    std::array<std::vector<bool>, 2> regrouped_hosts;
    const auto mark_owners = [&](const GroupedEntries& grouped, std::size_t member) {
        for (const std::uint32_t position : grouped.changed_views()) {
            flag(member, position);
            const boost::json::value* owner = grouped.view_entry(position).field("userId");
            if (owner == nullptr) continue;
            const IdText owner_id(*owner);
            if (!owner_id.is_identifier()) continue;
            const std::size_t user = users.find(owner_id.text());
            if (user != RecordList::npos) _users.each(user, mark);
        }
        if (grouped.changed_owners().empty()) return;
        changed->every[member] = true;
        changed->replaced[member] = true;
        std::vector<bool>& hosts = regrouped_hosts[member == ControllerDataset::CODES ? 0 : 1];
        hosts.assign(_table.size(), false);
        for (const std::string& owner : grouped.changed_owners()) {
            const std::size_t user = users.find(owner);
            if (user == RecordList::npos) continue;
            _users.each(user, [&](std::uint32_t host) {
                mark(host);
                if (host < hosts.size()) hosts[host] = true;
            });
        }
    };
    if (changes->codes) mark_owners(*inputs->user_codes, ControllerDataset::CODES);
    if (changes->media) mark_owners(*inputs->user_media, ControllerDataset::MEDIA);
    // The codes or media of a dataset: those of its users, user after user.
    const auto regroup = [&](ControllerDataset& dataset, const GroupedEntries& grouped, std::size_t member) {
        std::vector<std::uint32_t> positions;
        for (const std::uint32_t user : dataset.positions(ControllerDataset::USERS)) {
            const std::span<const std::uint32_t> views = grouped.group(users.key(user));
            positions.insert(positions.end(), views.begin(), views.end());
        }
        dataset.replace_positions(member, std::move(positions));
    };

    // A change in place leaves every plan as it was: each dataset is the last
    // one over the new inputs, known equal to it unless a record it holds
    // changed. The datasets kept are rebound where they stand; the caller
    // gets its copy of them.
    for (std::size_t host = 0; host < _table.size(); ++host) {
        ControllerDataset& dataset = _table[host].dataset;
        dataset.rebind(inputs, touched[host] ? changed : nullptr);
        if (!regrouped_hosts[0].empty() && regrouped_hosts[0][host]) {
            regroup(dataset, *inputs->user_codes, ControllerDataset::CODES);
        }
        if (!regrouped_hosts[1].empty() && regrouped_hosts[1][host]) {
            regroup(dataset, *inputs->user_media, ControllerDataset::MEDIA);
        }
    }
    _renewed = touched_count;
    return _table;
}

}  // namespace quarnsync
