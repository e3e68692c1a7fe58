#include "quarnsync/records/text_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnsync {
namespace {

// Filing far more keys than the index was sized for makes it grow several
// times; every key stays findable and a repeated key finds its first position.
TEST(TextIndex, GrowsAndFindsEveryKeyAtItsFirstPosition) {
    std::vector<std::string> keys;
    TextIndex index;
    const auto key_at = [&keys](std::uint32_t position) { return std::string_view(keys[position]); };
    for (std::uint32_t number = 0; number < 5000; ++number) {
        keys.push_back("k" + std::to_string(number));
        ASSERT_EQ(index.find_or_add(keys.back(), number, key_at), number);
    }
    for (std::uint32_t number = 0; number < 5000; ++number) {
        EXPECT_EQ(index.find(keys[number], key_at), number);
        EXPECT_EQ(index.find_or_add(keys[number], 9999, key_at), number);
    }
    EXPECT_EQ(index.find("k5000", key_at), TextIndex::absent);
    EXPECT_EQ(index.find("", key_at), TextIndex::absent);
}

}  // namespace
}  // namespace quarnsync
