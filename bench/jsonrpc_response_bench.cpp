// Cost of the blocking JSON-RPC client over what it cannot avoid: reading a
// large getModel answer against a bare parse of the same bytes, and small
// calls over one kept-alive loopback connection.
#include "jsonrpc/synchronous/client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;

// About 20 MB of user rows as the management server sends them.
const std::string& large_model_body() {
    // The text is built once, on the first call, and kept for the life of the process, so both
    // benchmarks that use it read the very same bytes.
    static const std::string body = [] {
        json::array rows;
        // The size is checked by serializing all rows so far, which is costly, so it happens once
        // per batch of 1000 rows. The rows may therefore pass the 20 MB mark by up to one batch.
        for (int i = 0; json::serialize(rows).size() < 20'000'000 && i < 1'000'000; i += 1000) {
            for (int j = i; j < i + 1000; ++j) {
                // The values vary with j but repeat from run to run: j = 1000 gives Mustermann-23,
                // P00001000, blocked false, groups "0" and "6", and pin 919000.
                rows.push_back({{"id", std::to_string(j)},
                                {"label", fmt::format("User number {}", j)},
                                {"firstName", "Erika"},
                                {"lastName", fmt::format("Mustermann-{}", j % 977)},
                                {"personnelNumber", fmt::format("P{:08d}", j)},
                                {"validFrom", "2024-01-01T00:00:00"},
                                {"validTo", nullptr},
                                {"blocked", j % 13 == 0},
                                {"groupIds", json::array{std::to_string(j % 50), std::to_string(j % 7)}},
                                {"pin", j * 7919 % 1000000},
                                {"comment", "Created by import; access for the main building only."}});
            }
        }
        return json::serialize(json::object{
            {"jsonrpc", "2.0"}, {"result", std::move(rows)}, {"id", "0123456789abcdef0123456789abcdef"}});
    }();
    return body;
}

void BM_BareParse(benchmark::State& state) {
    const std::string& body = large_model_body();
    for (auto _ : state) {
        // The value is destroyed at the end of each pass, so the time covers freeing the tree as
        // well as building it. The same holds for the result in BM_ProcessResponse, which keeps
        // the two comparable.
        json::value parsed = json::parse(body);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessResponse(benchmark::State& state) {
    const std::string& body = large_model_body();
    auto client = std::make_shared<jsonrpc::synchronous::JsonRpcClient>(
        jsonrpc::ClientOptions{.url = "http://127.0.0.1:8332/rpc"});
    for (auto _ : state) {
        // The response is moved into the call, so every pass needs its own copy of the body.
        // Copying it is kept off the clock.
        state.PauseTiming();
        jsonrpc::HttpResponse response{200, {{"Content-Type", "application/json"}}, body};
        state.ResumeTiming();
        json::value result = client->process_response(std::move(response));
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ProcessResponse)->Unit(benchmark::kMillisecond)->UseRealTime();

// Answers every request on 127.0.0.1 with a fixed small JSON-RPC result,
// keeping each connection open; counts the connections it accepted.
class LoopbackServer {
public:
    // Port 0 lets the system pick a free port. The acceptor is already listening when the
    // constructor returns, so url() is valid and a client may connect before the thread reaches
    // accept.
    LoopbackServer() : _acceptor(_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        _thread = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        // The flag must be set before the wake-up connection, so that run() leaves its loop
        // instead of counting and serving it.
        _stopping = true;
        tcp::socket wake(_io);
        wake.connect(_acceptor.local_endpoint());  // lets the blocked accept return
        wake.close();
        _thread.join();
    }
    std::string url() const {
        return fmt::format("http://127.0.0.1:{}/rpc", _acceptor.local_endpoint().port());
    }
    int connections() const { return _connections; }

private:
    // Connections are served one at a time on this thread; a second one waits until the first
    // ends. The destructor's join waits for that as well, so clients must be gone before the
    // server is destroyed.
    void run() {
        while (!_stopping) {
            tcp::socket socket(_io);
            boost::system::error_code ec;
            _acceptor.accept(socket, ec);
            if (ec || _stopping) break;
            ++_connections;
            // The buffer outlives the single request because a read may take in bytes of the next
            // one, which would otherwise be lost.
            boost::beast::flat_buffer buffer;
            for (;;) {
                http::request<http::string_body> request;
                http::read(socket, buffer, request, ec);
                // A client closing its connection also ends up here, and the server goes back to
                // accepting.
                if (ec) break;
                http::response<http::string_body> response{http::status::ok, request.version()};
                response.set(http::field::content_type, "application/json");
                response.body() = R"({"jsonrpc":"2.0","result":true,"id":null})";
                response.keep_alive(request.keep_alive());
                // Must follow the body: it sets Content-Length from it, by which the client finds
                // the end of the answer on a connection that stays open.
                response.prepare_payload();
                http::write(socket, response, ec);
                if (ec || !request.keep_alive()) break;
            }
        }
    }

    // Declared before the acceptor, which is constructed from it and must be destroyed first.
    asio::io_context _io;
    tcp::acceptor _acceptor;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _connections{0};
    std::thread _thread;
};

void BM_SmallCallsOverOneConnection(benchmark::State& state) {
    // Declared before the client and the call object, so it is destroyed after them.
    LoopbackServer server;
    auto client = std::make_shared<jsonrpc::synchronous::JsonRpcClient>(
        jsonrpc::ClientOptions{.url = server.url(), .auth = jsonrpc::Auth{"rpc", "pw"}});
    auto ping = (*client)["Vantic"]["getServerVersion"];
    for (auto _ : state) {
        benchmark::DoNotOptimize(ping());
    }
    state.SetItemsProcessed(state.iterations());
    // A value of 1 shows that all calls shared one connection; a higher one means the client
    // reconnected.
    state.counters["connections"] = server.connections();
}
BENCHMARK(BM_SmallCallsOverOneConnection)->UseRealTime();

}  // namespace
