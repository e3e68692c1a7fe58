#include "quarnsync/assembly/controller_host.hpp"

#include "quarnsync/records/json_values.hpp"
#include "quarnsync/server/model_reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace quarnsync {
namespace {

namespace json = boost::json;

// Texts are hosts as they are; null is none and stays apart from the empty
// text; a value of another kind is apart from the text that spells it.
TEST(ControllerHost, KeepsTextsAndSeparatesNullFromEmptyAndValuesFromTexts) {
    EXPECT_EQ(ControllerHost::of("10.0.0.1:8443"), ControllerHost("10.0.0.1:8443"));
    EXPECT_EQ(ControllerHost::of("10.0.0.1:8443").text(), "10.0.0.1:8443");
    EXPECT_EQ(ControllerHost::of(""), ControllerHost(""));
    EXPECT_EQ(ControllerHost::of(nullptr), ControllerHost());
    EXPECT_NE(ControllerHost(), ControllerHost(""));
    EXPECT_NE(ControllerHost::of(5), ControllerHost("5"));
    EXPECT_EQ(ControllerHost::of(5).text(), "5");
    EXPECT_EQ(ControllerHost::of(5), ControllerHost::of(5));

    EXPECT_TRUE(ControllerHost().is_unconfigured());
    EXPECT_TRUE(ControllerHost("").is_unconfigured());
    EXPECT_FALSE(ControllerHost::of(0).is_unconfigured());
    EXPECT_FALSE(ControllerHost::of(5).is_text());

    // As the property holds it, for the events that name it.
    EXPECT_EQ(ControllerHost().to_json(), json::value(nullptr));
    EXPECT_EQ(ControllerHost("h:80").to_json(), json::value("h:80"));
    EXPECT_EQ(ControllerHost::of(json::parse("[1]")).to_json(), json::parse("[1]"));

    // Keys of the state table: each apart, in one order.
    std::map<ControllerHost, int> table{{ControllerHost(), 1}, {ControllerHost(""), 2}, {ControllerHost::of(5), 3},
                                        {ControllerHost("5"), 4}};
    EXPECT_EQ(table.size(), 4U);
    EXPECT_EQ(table.at(ControllerHost::of(5)), 3);
}

// Hosts moved into one block, none among them, read and compare as they
// did; a host kept apart from them too.
TEST(ControllerHost, HostsKeptTogetherOrApartReadAsBefore) {
    const std::vector<ControllerHost> given{ControllerHost("a:1"), ControllerHost(), ControllerHost::of(5),
                                            ControllerHost(""), ControllerHost("b:2")};
    std::vector<ControllerHost> hosts = given;
    std::vector<ControllerHost*> places;
    for (ControllerHost& host : hosts) places.push_back(&host);
    ControllerHost::keep_together(places);
    for (std::size_t index = 0; index < given.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(hosts[index], given[index]);
        EXPECT_EQ(hosts[index].text(), given[index].text());
        EXPECT_EQ(hosts[index].is_none(), given[index].is_none());
        EXPECT_EQ(hosts[index].to_json(), given[index].to_json());
        EXPECT_EQ(hosts[index].kept_apart(), given[index]);
        EXPECT_EQ(hosts[index].kept_apart().to_json(), given[index].to_json());
    }
    // The block outlives the hosts it was made for, in their copies.
    const ControllerHost copy = hosts[4];
    hosts.clear();
    EXPECT_EQ(copy.text(), "b:2");
}

// A number of the server's rows as a host value keeps its spelling.
TEST(ControllerHost, NumberOfARowIsKnownAsWritten) {
    boost::system::error_code ec;
    const ModelAnswer read = read_model_answer(R"({"result":[{"value":1e400},{"value":1.50}]})", {}, ec);
    ASSERT_FALSE(ec);
    const ControllerHost far = ControllerHost::of(*(*read.rows)[0].if_contains("value"));
    EXPECT_FALSE(far.is_text());
    EXPECT_EQ(far.text(), "1e400");
    EXPECT_EQ(json_text(far.to_json()), "1e400");
    EXPECT_EQ(ControllerHost::of(*(*read.rows)[1].if_contains("value")).text(), "1.50");
}

}  // namespace
}  // namespace quarnsync
