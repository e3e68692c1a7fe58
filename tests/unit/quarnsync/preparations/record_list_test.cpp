#include "quarnsync/preparations/record_list.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace quarnsync {
namespace {

namespace json = boost::json;

// Records "k0" … under their keys, each with its number.
json::object numbered(std::size_t count, int tag) {
    json::object records;
    for (std::size_t index = 0; index < count; ++index) {
        records[fmt::format("k{}", index)] = json::object{{"n", static_cast<std::int64_t>(index)}, {"tag", tag}};
    }
    return records;
}

int tag_at(const RecordList& list, std::size_t position) {
    return static_cast<int>(list.at(position).field("tag")->as_int64());
}

// A copy shares the entries of the list it copies until either changes one:
// then only that one reads otherwise, at the edges of the blocks too, and
// entries added to one are not in the other.
TEST(RecordList, CopiesChangeApart) {
    const json::object first = numbered(2500, 1);
    const json::object second = numbered(2500, 2);
    RecordList list(first.size());
    for (const auto& pair : first) list.put(&pair);
    ASSERT_EQ(list.size(), 2500U);

    RecordList copy = list;
    for (const std::size_t position : {0U, 1023U, 1024U, 2047U, 2048U, 2499U}) {
        copy.replace(position, &*second.find(fmt::format("k{}", position)));
    }
    // Put under a key it has: in the place of that entry.
    EXPECT_EQ(copy.put(&*second.find("k7")), 7U);
    const json::object added{{"new", json::object{{"tag", 3}}}};
    EXPECT_EQ(copy.put(&*added.begin()), 2500U);

    for (const std::size_t position : {0U, 7U, 1023U, 1024U, 2047U, 2048U, 2499U}) {
        SCOPED_TRACE(position);
        EXPECT_EQ(tag_at(list, position), 1);
        EXPECT_EQ(tag_at(copy, position), 2);
        EXPECT_EQ(copy.key(position), list.key(position));
        EXPECT_EQ(copy.find(list.key(position)), position);
    }
    EXPECT_EQ(tag_at(copy, 1), 1);
    EXPECT_EQ(tag_at(copy, 2046), 1);
    EXPECT_EQ(list.size(), 2500U);
    EXPECT_EQ(list.find("new"), RecordList::npos);
    EXPECT_EQ(copy.size(), 2501U);
    EXPECT_EQ(copy.find("new"), 2500U);
    EXPECT_EQ(tag_at(copy, 2500), 3);

    // The list before changes apart from its copy as well.
    list.replace(1024, &*second.find("k1024"));
    list.put(&*added.begin());
    EXPECT_EQ(tag_at(list, 1024), 2);
    EXPECT_EQ(tag_at(copy, 1023), 2);
    EXPECT_EQ(tag_at(copy, 1025), 1);
    EXPECT_EQ(list.to_json().size(), 2501U);
    EXPECT_EQ(copy.to_json().at("k2048").at("tag"), 2);
}

}  // namespace
}  // namespace quarnsync
