#include "quarnsync/preparations/credentials.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/records/data_error.hpp"

#include <gtest/gtest.h>

namespace quarnsync {
namespace {

using namespace testing_fixtures;

TEST(PrepareUserCredentials, CodesAndMediaAreGroupedByUser) {
    const auto codes = rows(R"([
        {"id":"c1","userId":"1","code":"1234"},
        {"id":"c2","userId":null,"code":"9999"},
        {"id":"c3","userId":"1","code":"5678"}])");
    EXPECT_EQ(ordered(prepare_user_codes(codes).to_json()), ordered(R"({
        "1":{"c1":{"id":"c1","userId":"1","code":"1234"},"c3":{"id":"c3","userId":"1","code":"5678"}}})"));
    const auto media = rows(R"([{"id":"m1","userId":"2","uid":"04AA"}])");
    EXPECT_EQ(ordered(prepare_user_media(media).to_json()), ordered(R"({"2":{"m1":{"id":"m1","userId":"2","uid":"04AA"}}})"));
}

// The groups are views of the rows; a repeated id behaves as if each row were
// put into its owner's map in turn.
TEST(PrepareUserCredentials, ARepeatedIdTakesTheEarlierPlaceInItsOwnersGroupOnly) {
    const auto codes = rows(R"([
        {"id":1,"userId":1,"code":"a"},
        {"id":"c2","userId":"1","code":"b"},
        {"id":"1","userId":"2","code":"c"},
        {"id":"1","userId":1,"code":"d"}])");
    EXPECT_EQ(ordered(prepare_user_codes(codes).to_json()), ordered(R"({
        "1":{"1":{"id":"1","userId":1,"code":"d"},"c2":{"id":"c2","userId":"1","code":"b"}},
        "2":{"1":{"id":"1","userId":"2","code":"c"}}})"));
}

TEST(PrepareUserCredentials, RowsWithoutOwnerFieldFail) {
    EXPECT_EQ(failure_text<DataError>([] { prepare_user_codes(rows(R"([{"id":"c1","code":"1"}])")); }),
              "Codes row 'c1': missing field 'userId'");
    EXPECT_EQ(failure_text<DataError>([] { prepare_user_media(rows(R"([{"id":"m1"}])")); }),
              "Media row 'm1': missing field 'userId'");
}

}  // namespace
}  // namespace quarnsync
