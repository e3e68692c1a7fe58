/*
 * Checks that prepare_accesspoints keys the rows by id and adds a functionName looked up in a
 * mapping, and that a row lacking the function field raises a DataError.
 */
#include "quarnsync/preparations/accesspoints.hpp"

#include "json_fixtures.hpp"
#include "quarnsync/data_error.hpp"

#include <gtest/gtest.h>

namespace quarnsync {
namespace {

using namespace testing_fixtures;

TEST(PrepareAccesspoints, FunctionNameComesFromTheMappingOrIsEmpty) {
    const auto accesspoints = rows(R"([
        {"id":"1","label":"Door","function":1},
        {"id":"2","label":"Gate","function":2},
        {"id":"3","label":"Unknown","function":9},
        {"id":"4","label":"None","function":null}])");
    // Taken before the call, to show that adding functionName leaves the source rows as they were.
    const auto before = accesspoints.to_json();
    // The numeric function 1 finds the text key "1"; 9 has no entry and null no key, so both get
    // an empty name.
    const RecordMap prepared = prepare_accesspoints(accesspoints, object(R"({"1":"Controller","2":"Reader"})"));
    EXPECT_EQ(ordered(prepared), ordered(R"({
        "1":{"id":"1","label":"Door","function":1,"functionName":"Controller"},
        "2":{"id":"2","label":"Gate","function":2,"functionName":"Reader"},
        "3":{"id":"3","label":"Unknown","function":9,"functionName":""},
        "4":{"id":"4","label":"None","function":null,"functionName":""}})"));
    EXPECT_EQ(accesspoints.to_json(), before);
}

TEST(PrepareAccesspoints, AccessPointWithoutFunctionFails) {
    // A missing field fails where a null one does not, and the message names row 2, not the valid
    // row before it.
    EXPECT_EQ(failure_text<DataError>([] {
                  prepare_accesspoints(rows(R"([{"id":"1","function":1},{"id":"2","label":"x"}])"), object("{}"));
              }),
              "AccessPoints row '2': missing field 'function'");
}

}  // namespace
}  // namespace quarnsync
