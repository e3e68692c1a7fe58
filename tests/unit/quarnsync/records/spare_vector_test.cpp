#include "quarnsync/records/spare_vector.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace quarnsync {
namespace {

// A type of this test's own, so that no other user of spare vectors shares its spare.
struct Cell {
    std::uint64_t value = 0;
};
using Spare = SpareVector<Cell>;

// A large buffer given back is the next one taken that fits into it, empty;
// a small buffer given back does not replace it, and a larger need leaves it
// for later and gets room of its own.
TEST(SpareVector, LargeBuffersGivenBackAreTakenAgain) {
    std::vector<Cell> large(1 << 18, Cell{7});
    const Cell* kept = large.data();
    Spare::give(std::move(large));
    std::vector<Cell> taken = Spare::take(1000);
    EXPECT_EQ(taken.data(), kept);
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), std::size_t(1) << 18);

    Spare::give(std::move(taken));
    Spare::give(std::vector<Cell>(16));
    taken = Spare::take(8);
    EXPECT_EQ(taken.data(), kept);

    Spare::give(std::move(taken));
    const std::vector<Cell> larger = Spare::take(1 << 19);
    EXPECT_GE(larger.capacity(), std::size_t(1) << 19);
    EXPECT_NE(larger.data(), kept);
    taken = Spare::take(1);
    EXPECT_EQ(taken.data(), kept);

    // A copy is made in the spare as well.
    Spare::give(std::move(taken));
    const std::vector<Cell> original(3, Cell{5});
    const std::vector<Cell> copied = Spare::copy(original);
    EXPECT_EQ(copied.data(), kept);
    ASSERT_EQ(copied.size(), 3u);
    EXPECT_EQ(copied[2].value, 5u);
}

}  // namespace
}  // namespace quarnsync
