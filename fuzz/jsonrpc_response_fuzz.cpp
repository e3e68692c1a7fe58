// The JSON-RPC response handling of both transports: status, header fields
// and body of one HTTP answer. Both clients must come to the same outcome: the
// same result, or a JsonRpcError or TransportError of the same kind and text.
#include "jsonrpc/asynchronous/client.hpp"
#include "jsonrpc/errors.hpp"
#include "jsonrpc/synchronous/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace {

namespace json = boost::json;

// What a call came to, comparable across the transports.
struct Outcome {
    std::string kind;  // "result" or the failure's type
    std::string text;  // the result's JSON text or the failure's text
    json::value result{};

    bool operator==(const Outcome& other) const { return kind == other.kind && text == other.text; }
};

Outcome outcome_of(const std::exception_ptr& failure, const json::value& result) {
    if (!failure) return {"result", json::serialize(result), result};
    try {
        std::rethrow_exception(failure);
    } catch (const jsonrpc::JsonRpcError& error) {
        return {typeid(error).name(), error.what()};
    } catch (const jsonrpc::TransportError& error) {
        return {typeid(error).name(), error.what()};
    }
}

struct Clients {
    boost::asio::io_context io;
    std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> blocking[2];
    std::shared_ptr<jsonrpc::asynchronous::JsonRpcClient> non_blocking[2];

    Clients() {
        for (const bool full_response : {false, true}) {
            const jsonrpc::ClientOptions options{.url = "http://rpc:secret@127.0.0.1:8332/rpc",
                                                 .full_response = full_response};
            blocking[full_response] = std::make_shared<jsonrpc::synchronous::JsonRpcClient>(options);
            non_blocking[full_response] =
                std::make_shared<jsonrpc::asynchronous::JsonRpcClient>(io.get_executor(), options);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Clients clients;
    FuzzedDataProvider input(data, size);
    const bool full_response = input.ConsumeBool();
    jsonrpc::HttpResponse response;
    response.status = input.ConsumeIntegralInRange<int>(0, 999);
    for (int fields = input.ConsumeIntegralInRange<int>(0, 4); fields > 0; --fields) {
        std::string name = input.ConsumeRandomLengthString(32);
        response.headers.emplace_back(std::move(name), input.ConsumeRandomLengthString(64));
    }
    response.body = input.ConsumeRemainingBytesAsString();

    Outcome blocking;
    try {
        blocking = outcome_of(nullptr, clients.blocking[full_response]->process_response(response));
    } catch (...) {
        blocking = outcome_of(std::current_exception(), nullptr);
    }

    Outcome non_blocking{"unfinished", ""};
    boost::asio::co_spawn(clients.io, clients.non_blocking[full_response]->process_response(response),
                          [&non_blocking](std::exception_ptr failure, json::value result) {
                              non_blocking = outcome_of(failure, result);
                          });
    clients.io.run();
    clients.io.restart();

    if (blocking != non_blocking) std::abort();
    if (full_response) {
        // The raw answer comes back whole: status and body as received.
        const json::object* raw = blocking.result.if_object();
        if (raw == nullptr || raw->at("status") != response.status ||
            raw->at("body") != json::string_view(response.body)) {
            std::abort();
        }
    }
    return 0;
}
