#pragma once

#include "quarnsync/service/status_address.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarnsync {

// A read-only HTTP server for the operators' tools, on the event loop of the
// service. Each connection carries one GET request and gets one answer; the
// limits keep a slow or hostile client from holding the loop or memory.
class StatusServer {
public:
    struct Page {
        std::string content_type;
        std::string body;
    };
    // The page at a path (without query), made when asked for; none: 404.
    using Pages = std::function<std::optional<Page>(std::string_view path)>;

    struct Limits {
        // Connections served at once; more are closed as they come.
        std::size_t connections = 16;
        // The whole request must have arrived within this time.
        std::chrono::milliseconds request_time{5000};
        // The whole answer must have gone out within this time.
        std::chrono::milliseconds response_time{10000};
        // Request line and header fields together.
        std::size_t header_bytes = 8192;
    };

    // Listens at once; a failure to do so is raised with a text that names the address.
    StatusServer(boost::asio::any_io_executor executor, const StatusAddress& address, Pages pages, Limits limits);
    StatusServer(boost::asio::any_io_executor executor, const StatusAddress& address, Pages pages)
        : StatusServer(std::move(executor), address, std::move(pages), Limits{}) {}
    // Closes.
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Where it listens, with the port the system picked for port 0.
    StatusAddress local_address() const;
    // Stops listening and closes every connection.
    void close();

    struct State;

private:
    std::shared_ptr<State> _state;
};

}  // namespace quarnsync
