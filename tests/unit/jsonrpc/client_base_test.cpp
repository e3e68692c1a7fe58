#include "jsonrpc/client_base.hpp"

#include "jsonrpc/call.hpp"
#include "jsonrpc/errors.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace jsonrpc {
namespace {

namespace json = boost::json;

class TestClient : public JsonRpcClientBase {
public:
    explicit TestClient(const ClientOptions& options, const ClientDefaults& defaults = class_defaults())
        : JsonRpcClientBase(defaults, options) {}
    std::string_view class_name() const override { return "TestClient"; }
};

class TestCall : public JsonCallBase<TestCall, TestClient> {
    using JsonCallBase::JsonCallBase;
};

std::vector<std::string> keys(const json::object& object) {
    std::vector<std::string> out;
    for (const auto& member : object) out.emplace_back(member.key());
    return out;
}

bool is_lower_hex32(const json::value& id) {
    if (!id.is_string() || id.get_string().size() != 32) return false;
    for (char c : id.get_string()) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST(JsonRpcClientBase, CallRequestHasMembersInOrderWithEmptyParamsObjectAndHexId) {
    TestClient client({.url = "http://h/rpc"});
    auto request = client._build_call_data("Vantic.getModel", {});
    EXPECT_EQ(keys(request), (std::vector<std::string>{"jsonrpc", "method", "params", "id"}));
    EXPECT_EQ(request["jsonrpc"], "2.0");
    EXPECT_EQ(request["method"], "Vantic.getModel");
    EXPECT_EQ(request["params"], json::object{});
    EXPECT_TRUE(is_lower_hex32(request["id"])) << request["id"];
    EXPECT_NE(request["id"], client._build_call_data("m", {})["id"]);
}

TEST(JsonRpcClientBase, IdIsARandomVersion4Uuid) {
    TestClient client({.url = "u"});
    auto id = client._makeid();
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
}

TEST(JsonRpcClientBase, NotificationIdDependsOnVersion) {
    struct Case {
        std::string version;
        std::string expected_json;
    };
    for (const auto& c : std::vector<Case>{{"", R"({"jsonrpc":"2.0","method":"n","params":{}})"},
                                           {"2.0", R"({"jsonrpc":"2.0","method":"n","params":{}})"},
                                           {"1.0", R"({"jsonrpc":"1.0","method":"n","params":{},"id":null})"},
                                           {"1.1", R"({"jsonrpc":"1.1","method":"n","params":{}})"}}) {
        TestClient client({.url = "u", .version = c.version});
        EXPECT_EQ(json::serialize(client._build_notification_data("n", {})), c.expected_json) << c.version;
    }
}

TEST(JsonRpcClientBase, EmptyVersionAndZeroTimeoutTakeTheClassDefaults) {
    TestClient plain({.url = "u"});
    EXPECT_EQ(plain.version(), "2.0");
    EXPECT_EQ(plain.timeout(), 30);

    ClientDefaults own;
    own.default_version = "1.0";
    own.default_timeout = 5;
    own.separator = "/";
    TestClient derived({.url = "u"}, own);
    EXPECT_EQ(derived.version(), "1.0");
    EXPECT_EQ(derived.timeout(), 5);
    EXPECT_EQ(JsonRpcClientBase::class_defaults().default_timeout, 30);

    TestClient given({.url = "u", .version = "1.0", .timeout = 2.5});
    EXPECT_EQ(given.timeout(), 2.5);
}

struct ParamsCase {
    std::string name;
    json::object base_data;
    Params params;
    std::string expected_params;  // empty: ParameterError
};

class GetParams : public testing::TestWithParam<ParamsCase> {};

TEST_P(GetParams, BuildsParamsOrRefusesMixing) {
    const auto& c = GetParam();
    TestClient client({.url = "u", .data = c.base_data});
    if (c.expected_params.empty()) {
        EXPECT_THROW(client._get_params(c.params), ParameterError);
    } else {
        EXPECT_EQ(json::serialize(client._get_params(c.params)), c.expected_params);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GetParams,
    testing::Values(ParamsCase{"none", {}, {}, "{}"},
                    ParamsCase{"positional", {}, {.args = {1, "two", nullptr}}, R"([1,"two",null])"},
                    ParamsCase{"named", {}, {.kwargs = {{"b", 1}, {"a", 2}}}, R"({"b":1,"a":2})"},
                    ParamsCase{"both", {}, {.args = {1}, .kwargs = {{"a", 2}}}, ""},
                    ParamsCase{"positional_over_base_data", {{"x", 1}}, {.args = {1}}, ""},
                    ParamsCase{"base_data_alone", {{"x", 1}, {"y", 2}}, {}, R"({"x":1,"y":2})"},
                    ParamsCase{"named_merge_keeps_base_order",
                               {{"x", 1}, {"y", 2}},
                               {.kwargs = {{"z", 3}, {"x", 9}}},
                               R"({"x":9,"y":2,"z":3})"}),
    [](const auto& info) { return info.param.name; });

TEST(JsonRpcClientBase, RequestTextWithParametersAsTextIsTheTextOfTheSameRequest) {
    for (const std::string version : {"2.0", "1.0"}) {
        TestClient client({.url = "u", .version = version});
        for (const bool notification : {false, true}) {
            // A method name may hold what the parameters' place looks like.
            for (const std::string method : {"m", R"(m,"params":{})"}) {
                const std::string text = client._request_text(method, notification, {.kwargs_text = R"({"a":[1,"x"]})"});
                json::object request = json::parse(text).as_object();
                json::object built = client._build_data(method, notification, {.kwargs = {{"a", json::array{1, "x"}}}});
                if (!notification) built["id"] = request["id"];
                EXPECT_EQ(text, json::serialize(built)) << version << " notification " << notification << " " << method;
            }
        }
    }
}

TEST(JsonRpcClientBase, ParametersAsTextStandAlone) {
    TestClient plain({.url = "u"});
    EXPECT_THROW(plain._request_text("m", false, {.args = {1}, .kwargs_text = "{}"}), ParameterError);
    EXPECT_THROW(plain._request_text("m", false, {.kwargs = {{"a", 1}}, .kwargs_text = "{}"}), ParameterError);
    TestClient with_base_data({.url = "u", .data = {{"x", 1}}});
    EXPECT_THROW(with_base_data._request_text("m", false, {.kwargs_text = "{}"}), ParameterError);
}

TEST(JsonRpcClientBase, CallsNeverChangeTheBaseDataNestedValuesIncluded) {
    json::object base{{"filter", {{"ids", json::array{1, 2}}}}, {"limit", 5}};
    TestClient client({.url = "u", .data = base});
    auto params = client._get_params({.kwargs = {{"limit", 10}}});
    params.as_object()["filter"].as_object()["ids"].as_array().push_back(3);
    EXPECT_EQ(client.data(), base);
}

TEST(JsonRpcClientBase, TextFormIsClassNameAndUrlWithoutPassword) {
    EXPECT_EQ(TestClient({.url = "http://127.0.0.1:8332/rpc"}).to_string(),
              "TestClient(http://127.0.0.1:8332/rpc)");
    EXPECT_EQ(TestClient({.url = "http://rpc:secret@h/rpc"}).to_string(), "TestClient(http://rpc:***@h/rpc)");
}

struct RedactCase {
    const char* name;
    std::string url;
    std::string shown;
};

class RedactUrl : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactUrl, MasksThePasswordWhateverFormTheAddressTakes) {
    EXPECT_EQ(redact_url(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RedactUrl,
    testing::Values(
        RedactCase{"Http", "http://rpc:secret@127.0.0.1:8332/rpc", "http://rpc:***@127.0.0.1:8332/rpc"},
        RedactCase{"WebSocketToIpv6", "ws://rpc:secret@[::1]:8332/ws", "ws://rpc:***@[::1]:8332/ws"},
        RedactCase{"WithoutScheme", "rpc:secret@127.0.0.1:8332", "rpc:***@127.0.0.1:8332"},
        RedactCase{"WithoutUser", "http://:secret@h", "http://:***@h"},
        // Characters that a URL needs encoded, in the password as typed.
        RedactCase{"SlashHashQuestionMark", "http://rpc:se/cr#e?t@h:1/rpc", "http://rpc:***@h:1/rpc"},
        RedactCase{"AtSpaceColon", "http://rpc:p@ss w:rd@h:1", "http://rpc:***@h:1"},
        RedactCase{"SchemeSeparator", "https://rpc:a://b@h/vantic.cgi", "https://rpc:***@h/vantic.cgi"},
        RedactCase{"UserWithoutPassword", "http://rpc@h:1/rpc", "http://rpc@h:1/rpc"},
        RedactCase{"NoUserInformation", "http://127.0.0.1:8332/rpc", "http://127.0.0.1:8332/rpc"},
        RedactCase{"HostAndPort", "localhost:8332", "localhost:8332"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UserinfoCase {
    const char* name;
    std::string url;
    std::string without;
};

class UrlWithoutUserinfo : public testing::TestWithParam<UserinfoCase> {};

TEST_P(UrlWithoutUserinfo, DropsUserAndPasswordWhateverFormTheAddressTakes) {
    EXPECT_EQ(url_without_userinfo(GetParam().url), GetParam().without);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UrlWithoutUserinfo,
    testing::Values(
        UserinfoCase{"Http", "http://rpc:secret@127.0.0.1:8332", "http://127.0.0.1:8332"},
        UserinfoCase{"WebSocketToIpv6", "ws://rpc:secret@[::1]:8332/ws", "ws://[::1]:8332/ws"},
        UserinfoCase{"WithoutScheme", "rpc:secret@127.0.0.1:8332/", "127.0.0.1:8332/"},
        UserinfoCase{"WithoutUser", "http://:secret@h", "http://h"},
        UserinfoCase{"SlashHashQuestionMarkAt", "http://rpc:se/cr#e?t@p@ss@h:1", "http://h:1"},
        UserinfoCase{"SchemeSeparator", "https://rpc:a://b@h/vantic.cgi", "https://h/vantic.cgi"},
        UserinfoCase{"UserWithoutPassword", "http://rpc@h:1", "http://h:1"},
        UserinfoCase{"NoUserInformation", "http://127.0.0.1:8332/", "http://127.0.0.1:8332/"},
        UserinfoCase{"HostAndPort", "localhost:8332", "localhost:8332"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonCallBase, SubNameLookupJoinsWithTheClientSeparator) {
    auto client = std::make_shared<TestClient>(ClientOptions{.url = "u"});
    TestCall vantic(client, "Vantic");
    TestCall get_model = vantic["getModel"];
    EXPECT_EQ(get_model.to_string(), "Vantic.getModel");
    EXPECT_EQ(get_model.client(), client);
    EXPECT_EQ(vantic["a"]["b"].name(), "Vantic.a.b");

    ClientDefaults slash;
    slash.separator = "/";
    TestCall other(std::make_shared<TestClient>(ClientOptions{.url = "u"}, slash), "root");
    EXPECT_EQ(other["leaf"].name(), "root/leaf");
}

TEST(JsonCallBase, KeepsItsClientAlive) {
    auto client = std::make_shared<TestClient>(ClientOptions{.url = "u"});
    std::weak_ptr<TestClient> watch = client;
    TestCall call(std::move(client), "m");
    EXPECT_FALSE(watch.expired());
}

struct BodyCase {
    std::string name;
    std::string body;
    std::string expected_result;  // serialized; empty when a failure is expected
    std::optional<TransportError::Kind> expected_failure;
};

class ResultFromBody : public testing::TestWithParam<BodyCase> {};

TEST_P(ResultFromBody, ReturnsResultOrFailsWithoutJsonRpcError) {
    const auto& c = GetParam();
    TestClient client({.url = "http://h/rpc"});
    if (!c.expected_failure) {
        EXPECT_EQ(json::serialize(client._result_from_body(c.body)), c.expected_result);
        return;
    }
    try {
        client._result_from_body(c.body);
        FAIL() << "no failure";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), *c.expected_failure);
        EXPECT_NE(std::string(error.what()).find("http://h/rpc"), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ResultFromBody,
    testing::Values(
        BodyCase{"result", R"({"jsonrpc":"2.0","result":{"a":[1]},"id":"x"})", R"({"a":[1]})", {}},
        BodyCase{"neither", R"({"id":1})", "null", {}},
        BodyCase{"not_json", "<html>", "", TransportError::Kind::decoding},
        BodyCase{"empty", "", "", TransportError::Kind::decoding},
        BodyCase{"array", "[1]", "", TransportError::Kind::malformed_response},
        BodyCase{"error_string", R"({"error":"bad"})", "", TransportError::Kind::malformed_response},
        BodyCase{"error_null", R"({"error":null,"result":1})", "", TransportError::Kind::malformed_response},
        BodyCase{"no_code", R"({"error":{"message":"m"}})", "", TransportError::Kind::malformed_response},
        BodyCase{"text_code", R"({"error":{"code":"-32601"}})", "", TransportError::Kind::malformed_response},
        BodyCase{"fraction_code", R"({"error":{"code":1.5}})", "", TransportError::Kind::malformed_response},
        // Numbers a double cannot hold would go on as NaN or Infinity, which is no JSON.
        BodyCase{"infinite_number", R"({"result":{"messages":[{"level":1e400}]}})", "", TransportError::Kind::decoding},
        BodyCase{"negative_infinite", R"({"result":[-1e400]})", "", TransportError::Kind::decoding},
        BodyCase{"zero_beyond_range", R"({"result":{"a":0e400}})", "", TransportError::Kind::decoding},
        BodyCase{"in_error_data", R"({"error":{"code":1,"data":[1e400]}})", "", TransportError::Kind::decoding},
        BodyCase{"tiny_and_long", R"({"result":[1e-400,123456789012345678901234567890]})",
                 "[0E0,1.2345678901234568E29]", {}}),
    [](const auto& info) { return info.param.name; });

TEST(ResultFromBody, ErrorWinsOverResultAndCarriesItsMembers) {
    TestClient client({.url = "u"});
    try {
        client._result_from_body(R"({"result":1,"error":{"code":-32600,"message":"bad","data":{"k":[5]}}})");
        FAIL() << "no failure";
    } catch (const InvalidRequest& error) {
        EXPECT_EQ(error.code, -32600);
        EXPECT_STREQ(error.what(), "bad");
        EXPECT_EQ(error.data, std::optional<json::value>(json::parse(R"({"k":[5]})")));
    }
    EXPECT_THROW(client._result_from_body(R"({"error":{"code":-32601.0}})"), MethodNotFound);
    try {
        client._result_from_body(R"({"error":{"code":-32100}})");
        FAIL() << "no failure";
    } catch (const JsonRpcError& error) {
        EXPECT_EQ(error.code, -32100);
        EXPECT_FALSE(error.msg.has_value());
        EXPECT_FALSE(error.data.has_value());
    }
}

TEST(HttpResponse, FullResponseFormLowercasesNamesAndJoinsRepeats) {
    HttpResponse response{500, {{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}}, "oops"};
    EXPECT_EQ(to_json(response), json::parse(R"({"status":500,
      "headers":{"content-type":"text/plain","x-a":"1, 2"},"body":"oops"})"));
}

TEST(Headers, SetHeaderReplacesCaseInsensitivelyInPlace) {
    Headers headers = JsonRpcClientBase::class_defaults().default_headers;
    set_header(headers, "content-TYPE", "application/json");
    set_header(headers, "Origin", "http://h");
    EXPECT_EQ(headers, (Headers{{"Content-type", "application/json"},
                                {"Accept", "application/json-rpc, application/json, text/*; q=0.5"},
                                {"Origin", "http://h"}}));
    EXPECT_EQ(find_header(headers, "origin"), std::optional<std::string>("http://h"));
}

}  // namespace
}  // namespace jsonrpc
