/*
 * Checks that a DataError built for a missing field composes its message from the model, row and
 * field and returns each of the three.
 */
#include "quarnsync/data_error.hpp"

#include <gtest/gtest.h>

namespace quarnsync {
namespace {

TEST(DataError, NamesModelRowAndField) {
    const DataError failure = DataError::missing_field("UsersGroups", "17", "label");
    EXPECT_STREQ(failure.what(), "UsersGroups row '17': missing field 'label'");
    EXPECT_EQ(failure.model(), "UsersGroups");
    EXPECT_EQ(failure.row_id(), "17");
    EXPECT_EQ(failure.field(), "label");
}

}  // namespace
}  // namespace quarnsync
