#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quarnsync {

// Hands a changing one-line status on to the service manager, at most once
// per interval and only when it differs from the line last handed on. The
// line is made only when it may go out, however often it changes. Lives on
// the event-loop thread.
class StatusLine {
public:
    using Make = std::function<std::string()>;
    using Send = std::function<void(const std::string&)>;

    StatusLine(boost::asio::any_io_executor executor, Make make, Send send,
               std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // The line may have changed: it is made and handed on at once when the
    // interval since the last has passed, else when it passes.
    void changed();
    // Nothing is handed on from now on.
    void close();

    struct State;

private:
    std::shared_ptr<State> _state;
};

}  // namespace quarnsync
