#pragma once

#include "quarnsync/assembly/assembly.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarnsync {

// The tables of one pipeline, each assembled after the one before it. Every
// dataset of the last table is a plan: its records by their positions in the
// inputs, for the users, groups, rights, codes and media. Beside the table
// stands a reverse index, which hosts each user, group and right went into.
//
// When later inputs keep every record at its place (a user or group renamed,
// rights, codes or media changed in rows whose structure stays: see
// UsersGroups::renamed_from, PreparedRights::carried_from and
// GroupedEntries::regrouped_from), every plan stays as it was: each dataset is
// the last one rebound to the new inputs, and known equal to it without being
// read unless it holds a record that changed, which the reverse index tells.
// Codes and media added, removed or given to another user keep the others at
// their places too: then the datasets of the users whose codes or media
// changed list them again, user after user, and every other plan stays.
// Other changes of the users and groups, the rights, the codes and the media
// keep the plans of the hosts they do not reach, when the codes and media
// are grouped with every one before at its place, and the rights are
// prepared again from rows read against the last ones. The hosts reached are
// planned again by the plain algorithm: those holding a user or group gone
// or written otherwise, a right changed or gone, or a user whose codes or
// media changed, and those of the access points of rights new or changed.
// Every other dataset is the last one over the new inputs, its users, groups
// and rights found at their new places.
// Any other change assembles the table from scratch. Either way the table is
// the one a rebuild from scratch gives.
class DatasetPlans {
public:
    ControllerTable assemble(std::shared_ptr<const ControllerDataset::Inputs> inputs);

    // How many datasets of the last table are new: every one after an
    // assembly from scratch; after a change in place, those holding a record
    // that changed; after rights added or removed, those planned again.
    std::size_t renewed() const { return _renewed; }

private:
    // Hosts by position: which datasets hold the record at a position of a
    // member, built with each table assembled from scratch (the plans stay
    // until the next one).
    class HostsByPosition {
    public:
        void build(const ControllerTable& table, std::size_t member, std::size_t positions);
        // Calls mark(host) for every host that holds the record at `position`.
        template <class Mark>
        void each(std::size_t position, Mark mark) const;

    private:
        static constexpr std::uint32_t no_host = UINT32_MAX;
        // With one host at most per position: that host (or no_host) by
        // position, and no starts. Else the hosts of each position from its
        // start to the next one's.
        std::vector<std::uint32_t> _starts;
        std::vector<std::uint32_t> _hosts;
    };

    std::optional<ControllerTable> carried(const std::shared_ptr<const ControllerDataset::Inputs>& inputs);
    // After changes of the users and groups (every one before at its place),
    // the rights, the codes or the media, all else the same: the table with
    // the hosts those reach planned again.
    std::optional<ControllerTable> replanned_where_reached(
        const std::shared_ptr<const ControllerDataset::Inputs>& inputs);
    // By member found by position, where each record before stands now
    // (no_place for one gone), when not every one stands at its place.
    static constexpr std::uint32_t no_place = UINT32_MAX;
    using Moves = std::array<std::optional<std::vector<std::uint32_t>>, ControllerDataset::MEMBERS.size()>;
    // The table with the hosts marked in `replan` planned again, and every
    // other dataset the last one over the new inputs, its records at the
    // places `moves` give. None past a quarter of the hosts, or when the
    // hosts are others.
    std::optional<ControllerTable> replanned(const std::shared_ptr<const ControllerDataset::Inputs>& inputs,
                                             const std::vector<bool>& replan, const Moves& moves);
    // The reverse indexes and the hosts of the access points, for the table kept.
    void index();

    std::shared_ptr<const ControllerDataset::Inputs> _inputs;
    ControllerTable _table;
    HostsByPosition _users;
    HostsByPosition _groups;
    HostsByPosition _rights;
    // The place of each access point's host in the table, by the access point's id.
    std::unordered_map<std::string, std::uint32_t> _host_of_accesspoint;
    std::size_t _renewed = 0;
};

}  // namespace quarnsync
