#pragma once

#include "quarnsync/preparations/rights.hpp"
#include "quarnsync/records/records.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnsync {

// Prepared rights grouped by "accessPointId": the rights of each access
// point by their positions among the prepared rights, access points in the
// order of their first right. Rights without an access point are left out.
// The grouping keeps the rights alive.
class AccesspointRights {
public:
    AccesspointRights() = default;

    // The prepared rights the groups hold.
    const PreparedRights& rights() const { return *_rights; }
    // The positions among rights() of the access point's rights, in order;
    // empty for an access point without rights.
    std::span<const std::uint32_t> group(std::string_view accesspoint) const;
    // The right at `position` as a dataset lists it.
    RecordEntry entry(std::uint32_t position) const { return &_rights->right(position).view; }

    // The grouped record map these groups stand for.
    boost::json::object to_json() const;

private:
    friend AccesspointRights prepare_accesspoint_rights(PreparedRights&& rights,
                                                        const AccesspointRights* previous);

    // Shared by the generations of rights that keep every right at its
    // place with its access point.
    struct Groups {
        std::deque<std::string> owners;
        std::vector<std::vector<std::uint32_t>> positions;
        std::unordered_map<std::string_view, std::size_t> index;
    };

    std::shared_ptr<const PreparedRights> _rights;
    std::shared_ptr<const Groups> _groups;
};

// Grouped rights as the streams pass them on.
using GroupedRights = std::shared_ptr<const AccesspointRights>;

// The rights grouped by "accessPointId"; a DataError for an "accessPointId"
// that is neither null nor an identifier.
//
// `previous`, when given, are the groups made last. When the rights are
// carried from the ones they hold (renamed, or seen through rows that read
// alike: PreparedRights::carried_from), every right keeps its place and its
// access point, and the groups are the same: nothing is grouped again.
// When the rights are read again from the ones they hold after rows were
// added, removed or changed (PreparedRights::read_again_from), the rights
// found again stand in their groups at their new positions, and only the
// rights read from their rows are grouped.
AccesspointRights prepare_accesspoint_rights(PreparedRights&& rights, const AccesspointRights* previous = nullptr);

}  // namespace quarnsync
