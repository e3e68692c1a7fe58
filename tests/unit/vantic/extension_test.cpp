/*
 * Checks what a BaseExtension settles in its constructor: the RPC and WebSocket addresses derived
 * from the host address, the default models and the client behind its RPC handle. The event loops
 * only supply an executor and are never run, so no test needs a server.
 */
#include "vantic/extension.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vantic {
namespace {

// One input address and the two addresses expected from it; https has to lead to wss and http to
// ws.
struct AddressCase {
    std::string hostaddr;
    std::string rpc;
    std::string websocket;
};

TEST(BaseExtension, DerivesRpcAndWebSocketAddresses) {
    const std::vector<AddressCase> cases{
        {"http://127.0.0.1:8332", "http://127.0.0.1:8332/rpc", "ws://127.0.0.1:8332/ws"},
        {"https://server:443", "https://server:443/rpc", "wss://server:443/ws"},
        {"http://httphost:1", "http://httphost:1/rpc", "ws://httphost:1/ws"},
        // An address without a scheme is read as plain HTTP.
        {"vantic:8332", "http://vantic:8332/rpc", "ws://vantic:8332/ws"},
        // A trailing "/" is not doubled; the address itself stays as given.
        {"http://127.0.0.1:8332/", "http://127.0.0.1:8332/rpc", "ws://127.0.0.1:8332/ws"},
        {"https://[::1]:8332/", "https://[::1]:8332/rpc", "wss://[::1]:8332/ws"},
    };
    boost::asio::io_context loop;
    for (const auto& c : cases) {
        BaseExtension extension(loop.get_executor(), c.hostaddr, "X", "1");
        EXPECT_EQ(extension.rpc_address(), c.rpc);
        EXPECT_EQ(extension.websocket_address(), c.websocket);
        // The client must carry the derived address too, as that is the one it was built with.
        EXPECT_EQ(extension.rpc().client()->url(), c.rpc);
        EXPECT_EQ(extension.hostaddr(), c.hostaddr);
    }
}

TEST(BaseExtension, ObservesTheDefaultModelsWhenGivenNone) {
    boost::asio::io_context loop;
    BaseExtension extension(loop.get_executor(), "http://h:1", "X", "1");
    // The count and both ends pin the default list, so adding or removing a default model means
    // changing this test.
    ASSERT_EQ(extension.models().size(), 17u);
    EXPECT_EQ(extension.models().front(), "Codes");
    EXPECT_EQ(extension.models().back(), "SystemPropertyData");
}

TEST(RpcWrapper, LooksUpVanticOperationsOnTheCurrentClient) {
    boost::asio::io_context loop;
    BaseExtension extension(loop.get_executor(), "http://h:1", "X", "1", std::nullopt, {},
                            blocking_client_class());
    RpcWrapper handle = extension.get_rpc();
    EXPECT_EQ(handle["getModel"].name(), "Vantic.getModel");
    // Compares the clients themselves: the handle must refer to the extension's current client,
    // not to another one with the same address.
    EXPECT_EQ(handle["getModel"].client(), extension.rpc().client());
}

}  // namespace
}  // namespace vantic
