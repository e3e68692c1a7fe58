#pragma once

#include "quarnsync/assembly/assembly.hpp"

#include <cstdint>
#include <memory>
#include <optional>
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
// GroupedEntries::regrouped_from), only the hosts of the records that changed
// are assembled again; every other dataset is the last one, rebound to the
// new inputs: the same plan, known equal without being read. Any other change
// assembles the table from scratch. Either way the table is the one a
// rebuild from scratch gives.
class DatasetPlans {
public:
    ControllerTable assemble(std::shared_ptr<const ControllerDataset::Inputs> inputs);

    // How many hosts the last assembly planned again (all of them from scratch).
    std::size_t planned_again() const { return _planned_again; }

private:
    // Hosts by position: which datasets hold the record at a position. Built
    // whole from a table, then only added to as datasets are planned again,
    // so that it may name a host that no longer holds the record (which only
    // plans that host again for nothing).
    class HostsByPosition {
    public:
        void build(const ControllerTable& table, std::size_t member, std::size_t positions);
        void add(const ControllerTable& table, std::size_t host, std::size_t member);
        // Calls mark(host) for every host that may hold the record at `position`.
        template <class Mark>
        void each(std::size_t position, Mark mark) const;
        std::size_t added() const { return _added_count; }
        std::size_t size() const { return _hosts.size(); }

    private:
        std::vector<std::uint32_t> _starts;
        std::vector<std::uint32_t> _hosts;
        std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> _added;
        std::size_t _added_count = 0;
    };

    std::optional<ControllerTable> carried(const std::shared_ptr<const ControllerDataset::Inputs>& inputs);
    void index(std::size_t users, std::size_t groups, std::size_t rights);

    std::shared_ptr<const ControllerDataset::Inputs> _inputs;
    ControllerTable _table;
    // Of the maps of `_inputs`.
    AssemblyMemo _memo;
    HostsByPosition _users;
    HostsByPosition _groups;
    HostsByPosition _rights;
    std::size_t _planned_again = 0;
};

}  // namespace quarnsync
