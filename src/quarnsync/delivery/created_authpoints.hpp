#pragma once

#include <boost/json/value.hpp>

#include <map>
#include <string>

namespace quarnsync {

// The authorization points that one delivery job created. A failed attempt
// is followed by another with the same dataset, which does not list these
// points yet; the job keeps this memory so that the next attempt neither
// creates them again nor leaves one without its AOID. It lives as long as the
// job: the dataset of the next job lists the points the server announced.
struct CreatedAuthpoints {
    struct Point {
        boost::json::value id;
        // The name the point carries on the server.
        boost::json::value name;
        // Whether the point's AOID value was written.
        bool aoid_set = false;
    };
    // By access object, keyed by the JSON text of its "aoid".
    std::map<std::string, Point> points;
};

}  // namespace quarnsync
