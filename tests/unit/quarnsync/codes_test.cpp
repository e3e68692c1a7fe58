/*
 * Pins the texts and numbers that the code enumerations take on the wire. Model names are checked
 * from enumerator to text and back, where an unknown text gives nullopt. Flag enumerations are
 * treated as bit sets, joined with | and tested with has_bit and to_int. Conversion to JSON turns
 * a model into a string, but log and property codes into integers.
 */
#include "quarnsync/codes.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quarnsync {
namespace {

TEST(Models, WireNamesAreExactTextsCaseIncluded) {
    EXPECT_EQ(model_from_wire_name("AccessPoints"), Models::accesspoints);
    EXPECT_EQ(model_from_wire_name("accesspoints"), std::nullopt);
    EXPECT_EQ(model_from_wire_name("AccessPoints "), std::nullopt);
    EXPECT_EQ(model_from_wire_name(""), std::nullopt);
}

TEST(Models, AuthorizationPointModelsAreSpelledOutButTheirPropertyDataIsNot) {
    EXPECT_EQ(wire_name(Models::authpoints), "AuthorizationPoints");
    EXPECT_EQ(wire_name(Models::authpoint_relations), "AuthorizationPointRelations");
    EXPECT_EQ(wire_name(Models::authpoint_property_data), "AuthPointPropertyData");
    // The long spelling finds nothing, so code that derives this name from its two neighbours
    // above would get it wrong.
    EXPECT_EQ(model_from_wire_name("AuthorizationPointPropertyData"), std::nullopt);
}

TEST(Models, RegistrationListStartsWithCodesEndsWithSystemPropertyDataAndRoundTrips) {
    const auto& models = all_models();
    EXPECT_EQ(wire_name(models.front()), "Codes");
    EXPECT_EQ(wire_name(models.back()), "SystemPropertyData");
    std::set<std::string_view> distinct;
    for (Models model : models) {
        distinct.insert(wire_name(model));
        // The round trip also guards against two models with one text, since the lookup could
        // return only one of them.
        EXPECT_EQ(model_from_wire_name(wire_name(model)), model);
    }
    // A set keeps one copy of a repeated text, so a shared name would bring this count below the
    // number of models.
    EXPECT_EQ(distinct.size(), 18u);
}

TEST(Models, GoOnTheWireAsTheirNames) {
    EXPECT_EQ(boost::json::value_from(Models::users_groups), boost::json::value("UsersGroups"));
}

// The class mask is a plain integer, so that a case can hold bits beyond the named enumerators, as
// 65535 does.
struct ClassBitCase {
    std::int64_t classes;
    bool has_user;
};

class PropertyClassUserBit : public testing::TestWithParam<ClassBitCase> {};

TEST_P(PropertyClassUserBit, IsTestedByAnd) {
    EXPECT_EQ(has_bit(GetParam().classes, Property::Class::user), GetParam().has_user);
}

// Worked through: 2175 is 2048 + 127 and 3 is 2 + 1, and both contain the user bit. 2048 has one
// bit set, a different one, and 0 has none.
INSTANTIATE_TEST_SUITE_P(ServerValues, PropertyClassUserBit,
                         testing::Values(ClassBitCase{65535, true},  // all
                                         ClassBitCase{2175, true},   // union of the named bits
                                         ClassBitCase{2048, false},  // rfid media pool alone
                                         ClassBitCase{0, false}, ClassBitCase{3, true}));

TEST(PropertyClass, AllIsSixteenBitsNotTheUnionOfNamedBits) {
    using C = Property::Class;
    // Joining the eight names gives 2175, a number with eight bits set, whereas `all` has sixteen.
    // A mask built from the names is therefore no substitute for `all`.
    const C named = C::user | C::user_group | C::device | C::access_point | C::system |
                    C::auth_point | C::auth_point_group | C::rfid_media_pool;
    EXPECT_EQ(to_int(named), 2175);
    EXPECT_EQ(to_int(C::all), 65535);
    EXPECT_NE(named, C::all);
}

TEST(PropertyChangeability, FiveHasValueAndMetadataBitsButNotConditional) {
    using Ch = Property::Changeability;
    const Ch five = Ch::ValueChangable | Ch::MetadataUnchangeable;
    // 5 is 4 + 1, so the bit of value 2 stays clear.
    EXPECT_EQ(to_int(five), 5);
    EXPECT_TRUE(has_bit(five, Ch::ValueChangable));
    EXPECT_TRUE(has_bit(five, Ch::MetadataUnchangeable));
    EXPECT_FALSE(has_bit(five, Ch::ConditionalChangable));
    EXPECT_EQ(five & Ch::MetadataUnchangeable, Ch::MetadataUnchangeable);
}

TEST(LogCodes, GoOnTheWireAsIntegerNumbers) {
    const boost::json::value level = boost::json::value_from(Log::Level::warning);
    // The kind is asserted first because as_int64 throws on a value of another kind.
    ASSERT_TRUE(level.is_int64());
    EXPECT_EQ(level.as_int64(), 3);
    EXPECT_EQ(boost::json::value_from(Log::Source::access_point), boost::json::value(4));
    EXPECT_EQ(boost::json::value_from(Log::Flags::dismissible), boost::json::value(1));
    // Joined flags go out as one number, their union, and not as a list.
    EXPECT_EQ(boost::json::value_from(Property::Changeability::ValueChangable |
                                      Property::Changeability::MetadataUnchangeable),
              boost::json::value(5));
    EXPECT_EQ(boost::json::value_from(Property::Type::password), boost::json::value(9));
}

}  // namespace
}  // namespace quarnsync
