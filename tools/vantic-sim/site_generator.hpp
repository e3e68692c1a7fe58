#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>

namespace vantic_sim {

// The size and shape of a generated site. Every count is a total over the site.
//
// The site is laid out the way large installations tend to be: each
// controller guards an area, each group belongs to the area of one controller
// and every user to one group (and so to its area). Groups nest in chains of
// `group_depth` (a department holding a team holding a sub-team). Most rights
// point at authorization points of the holder's own area; the rest point at a
// random one anywhere.
struct SiteShape {
    std::size_t users = 100;
    std::size_t groups = 10;
    std::size_t codes = 200;
    std::size_t media = 100;
    std::size_t rights = 500;
    std::size_t controllers = 4;
    // Every controller has between one and this many authorization points.
    std::size_t authpoints_per_controller = 4;
    // Access points that are no controllers (plain doors), one authorization point each.
    std::size_t doors = 2;
    std::size_t time_profiles = 10;
    std::size_t holidays = 20;
    std::size_t group_depth = 3;
    // Per mille of the rights held by groups rather than users.
    unsigned group_rights_per_mille = 100;
    // Per mille of the rights that point into the holder's own area.
    unsigned local_rights_per_mille = 900;
    // Per mille of the users that have a controller property value (a floor).
    unsigned user_values_per_mille = 200;
    // 0: controllers get hosts 127.x.y.z:8443 (loopback); otherwise 127.0.0.1 with ports
    // counting up from this one (for controllers simulated on this machine).
    std::uint16_t first_controller_port = 0;
    std::uint64_t seed = 1;
};

// A site document in the simulator's site-file format (expanded form: models,
// mappings, system properties, system information), the same for the same shape.
boost::json::object generate_site(const SiteShape& shape);

}  // namespace vantic_sim
