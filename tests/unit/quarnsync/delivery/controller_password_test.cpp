/*
 * Checks where a controller's password comes from: its own property value if that is set, else the
 * default, else a ControllerPasswordMissing error. Each case builds a small controller dataset
 * with or without the property definition and the value record, then passes it on with an optional
 * default.
 */
#include "quarnsync/delivery/controller_password.hpp"

#include "quarnsync/delivery/delivery_errors.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarnsync {
namespace {

namespace json = boost::json;

// Access point "7" with the Password definition "32"; `value` is its Password
// value (absent: no value record at all).
json::object controller_with(const std::optional<json::value>& value, bool with_definition = true) {
    json::object controller = json::parse(R"({"accesspoints": {"7": {"id": "7", "label": "Gate"}}})").as_object();
    if (with_definition) {
        controller["properties"] =
            json::parse(R"({"32": {"id": "32", "path": ["Properties", "Controller", "Password"]}})");
    }
    if (value) {
        // The value is tied to the password definition by propertyId 32 and to the access point by
        // baseId 7. Without the definition, the record remains but nothing marks it as a password.
        controller["accesspointproperties"] =
            json::object{{"1", json::object{{"id", "1"}, {"propertyId", "32"}, {"baseId", "7"}, {"value", *value}}}};
    }
    return controller;
}

// An `own` of nullopt leaves the record out, whereas a JSON null keeps a record whose value is
// null; both must lead to the default.
struct PasswordCase {
    const char* name;
    std::optional<json::value> own;
    bool with_definition;
    std::optional<std::string> default_password;
    std::optional<std::string> expected;  // nullopt: ControllerPasswordMissing
};

class ControllerPassword : public testing::TestWithParam<PasswordCase> {};

TEST_P(ControllerPassword, OwnValueWhenSetElseTheDefault) {
    const json::object controller = controller_with(GetParam().own, GetParam().with_definition);
    if (GetParam().expected) {
        EXPECT_EQ(controller_password("10.0.0.7", controller, "7", GetParam().default_password), *GetParam().expected);
        return;
    }
    try {
        // The result is dropped because the call has to throw; returning at all reaches FAIL.
        controller_password("10.0.0.7", controller, "7", GetParam().default_password);
        FAIL() << "a password without any source";
    } catch (const ControllerPasswordMissing& failure) {
        // rfind with position 0 tests for a prefix, so the reason after the colon may vary. The
        // label 'Gate' comes from the access point's record.
        EXPECT_EQ(std::string(failure.what()).rfind("No controller password for 10.0.0.7 (access point 7 'Gate'): ", 0),
                  0u)
            << failure.what();
    }
}

// A number counts as set and is returned as its JSON text, 4711 as "4711". An empty text counts as
// not set, so without a default it fails just like a missing value.
INSTANTIATE_TEST_SUITE_P(
    Sources, ControllerPassword,
    testing::Values(PasswordCase{"OwnWinsOverTheDefault", json::value("own"), true, "default", "own"},
                    PasswordCase{"OwnWithoutDefault", json::value("own"), true, std::nullopt, "own"},
                    PasswordCase{"OwnNumberAsItsJsonText", json::value(4711), true, "default", "4711"},
                    PasswordCase{"EmptyOwnTakesTheDefault", json::value(""), true, "default", "default"},
                    PasswordCase{"NullOwnTakesTheDefault", json::value(nullptr), true, "default", "default"},
                    PasswordCase{"NoValueTakesTheDefault", std::nullopt, true, "default", "default"},
                    PasswordCase{"NoDefinitionTakesTheDefault", json::value("own"), false, "default", "default"},
                    PasswordCase{"EmptyOwnWithoutDefaultFails", json::value(""), true, std::nullopt, std::nullopt},
                    PasswordCase{"NothingFails", std::nullopt, false, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarnsync
