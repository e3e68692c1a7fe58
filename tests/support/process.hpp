#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct ProcessOptions {
    // Environment changes over the test's own environment: a value sets the
    // variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Give the child a pseudo-terminal as controlling terminal and standard
    // input; standard output and error stay pipes of their own.
    bool terminal = false;
};

// A child process with its standard output and error captured as they come.
// The destructor kills a child that still runs.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args, ProcessOptions options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return _pid; }
    void signal(int signal_number);

    // Exit status (128 + signal number after a signal), or nullopt when the
    // child is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::string out() const;
    std::string err() const;
    std::string terminal_output() const;

    // Waits until the captured stream holds `text`; false after `timeout`.
    bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool wait_for_terminal(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Types into the pseudo-terminal (as a user would) or writes to standard input.
    void type(const std::string& text);

private:
    struct Stream {
        int fd = -1;
        std::string data;
        std::thread reader;
    };
    void start_reader(Stream& stream);
    bool wait_for(const Stream& stream, const std::string& text, std::chrono::milliseconds timeout);

    pid_t _pid = -1;
    std::optional<int> _status;
    int _input_fd = -1;
    Stream _out;
    Stream _err;
    Stream _terminal;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
};

}  // namespace testing_support
