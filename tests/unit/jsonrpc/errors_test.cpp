/*
 * Checks how a numeric error code selects an exception class, and which code, text and data the
 * exception then carries. The parameterised suite goes through raise_jsonrpc_error and inspects
 * the result by way of the JsonRpcError base, while the plain tests construct the classes directly
 * to fix their defaults, the protocol range and the texts. Parameter and transport failures are
 * covered last, each through its own accessors.
 */
#include "jsonrpc/errors.hpp"

#include <gtest/gtest.h>

#include <typeindex>
#include <typeinfo>

namespace jsonrpc {
namespace {

struct MappingCase {
    int code;
    std::optional<std::string> msg;
    // A type_index can be copied and compared, which a type_info cannot, so the expected class can
    // sit in a table.
    std::type_index expected_type;
    std::string expected_text;
};

class RaiseJsonRpcError : public testing::TestWithParam<MappingCase> {};

TEST_P(RaiseJsonRpcError, ChoosesClassByCodeAndKeepsCode) {
    const auto& c = GetParam();
    try {
        raise_jsonrpc_error(c.code, c.msg, boost::json::value(5));
        FAIL() << "no exception";
    } catch (const JsonRpcError& error) {
        // typeid on a reference gives the dynamic type, so this demands the exact class: a
        // ServerError caught as its base does not pass for a plain JsonRpcError.
        EXPECT_EQ(std::type_index(typeid(error)), c.expected_type);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(std::string(error.what()), c.expected_text);
        ASSERT_TRUE(error.data.has_value());
        EXPECT_EQ(*error.data, boost::json::value(5));
    }
}

// The server range includes both ends, -32099 and -32000; the neighbours -32100 and -31999 fall
// back to the base class. An empty message yields the default text for MethodNotFound but stays
// empty for the base.
INSTANTIATE_TEST_SUITE_P(
    Codes, RaiseJsonRpcError,
    testing::Values(MappingCase{-32700, std::nullopt, typeid(ParseError), "Parse error"},
                    MappingCase{-32600, "bad", typeid(InvalidRequest), "bad"},
                    MappingCase{-32600, std::nullopt, typeid(InvalidRequest), "Invalid Request"},
                    MappingCase{-32601, "", typeid(MethodNotFound), "Method not found"},
                    MappingCase{-32602, std::nullopt, typeid(InvalidParams), "Invalid params"},
                    MappingCase{-32603, "boom", typeid(InternalError), "boom"},
                    MappingCase{-32000, std::nullopt, typeid(ServerError), "Server error"},
                    MappingCase{-32050, "busy", typeid(ServerError), "busy"},
                    MappingCase{-32099, std::nullopt, typeid(ServerError), "Server error"},
                    MappingCase{-32100, "", typeid(JsonRpcError), ""},
                    MappingCase{-31999, std::nullopt, typeid(JsonRpcError), "JSON-RPC error -31999"},
                    MappingCase{42, "answer", typeid(JsonRpcError), "answer"}));

TEST(JsonRpcError, BaseClassKeepsMessageExactlyAsReceived) {
    JsonRpcError empty(7, "");
    EXPECT_EQ(empty.msg, std::optional<std::string>(""));
    JsonRpcError absent(7);
    EXPECT_FALSE(absent.msg.has_value());
    EXPECT_FALSE(absent.data.has_value());
}

TEST(JsonRpcError, ProtocolErrorRangeIsInclusive) {
    struct Case {
        int code;
        bool expected;
    };
    // -32100 lies inside the range although no dedicated class is chosen for it above.
    for (auto [code, expected] : {Case{-32768, true}, Case{-32000, true}, Case{-32100, true},
                                  Case{-32769, false}, Case{-31999, false}, Case{0, false}}) {
        EXPECT_EQ(JsonRpcError(code).is_protocol_error(), expected) << code;
    }
}

TEST(StandardErrors, AbsentOrZeroCodeAndEmptyMessageTakeDefaults) {
    ServerError defaulted(0, "");
    EXPECT_EQ(defaulted.code, -32000);
    EXPECT_EQ(std::string(defaulted.what()), "Server error");
    EXPECT_FALSE(defaulted.data.has_value());

    MethodNotFound plain;
    EXPECT_EQ(plain.code, -32601);
    EXPECT_EQ(plain.msg, std::optional<std::string>("Method not found"));

    // A nonzero code is kept even if it is not the class's usual one, and JSON null counts as data
    // that is present.
    InvalidParams given(-1, "mine", boost::json::value(nullptr));
    EXPECT_EQ(given.code, -1);
    EXPECT_EQ(std::string(given.what()), "mine");
    ASSERT_TRUE(given.data.has_value());
    EXPECT_TRUE(given.data->is_null());
}

TEST(ParameterError, IsAValueFailureWithFixedText) {
    // The binding compiles only while ParameterError derives publicly from std::invalid_argument,
    // and it keeps the temporary alive to the end of the test.
    const std::invalid_argument& error = ParameterError();
    EXPECT_STREQ(error.what(), "Cannot mix positional and named parameters");
}

TEST(TransportError, CarriesKindAndStatus) {
    TransportError error(TransportError::Kind::http_status, "HTTP status 500 from http://h/rpc", 500);
    EXPECT_EQ(error.kind(), TransportError::Kind::http_status);
    EXPECT_EQ(error.status(), std::optional<int>(500));
    EXPECT_FALSE(TransportError(TransportError::Kind::timeout, "t").status().has_value());
}

}  // namespace
}  // namespace jsonrpc
