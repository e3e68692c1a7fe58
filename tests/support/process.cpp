/*
 * Starts a program with its standard streams redirected and gathers what it writes while it runs.
 * The constructor forks and then starts one reader thread per captured stream; the readers append
 * under `_mutex` and wake callers blocked in `wait_for`. `wait` reaps the child once and keeps the
 * result in `_status`, which `signal` and the destructor consult before using the pid. `_status`
 * has no lock, so these three belong on one thread.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace testing_support {

namespace {

// Reads errno, so it must directly follow the call it judges.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args, ProcessOptions options) {
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2] = {-1, -1};
    // Close-on-exec keeps the original descriptors out of the executed program, while the dup2
    // copies stay open. Otherwise the child would hold the write end of its own input pipe and
    // miss its end of file.
    check(pipe2(out_pipe, O_CLOEXEC) == 0, "pipe");
    check(pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");
    int master = -1;
    int slave = -1;
    if (options.terminal) {
        check(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "openpty");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else {
        check(pipe2(in_pipe, O_CLOEXEC) == 0, "pipe");
    }

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into `argv_text`, which must not grow from here on.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    _pid = fork();
    check(_pid >= 0, "fork");
    if (_pid == 0) {
        if (options.terminal) {
            // Only a session leader can take a controlling terminal, so setsid comes before the
            // ioctl.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
        } else {
            dup2(in_pipe[0], 0);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (const auto& [name, value] : options.env) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        execv(program.c_str(), argv.data());
        // Reached when execv failed; _exit skips the exit handlers and buffered output copied from
        // the test process, and `wait` reports 127.
        _exit(127);
    }
    // While the parent held these write ends, the readers would not get end of file and the joins
    // in `wait` would block.
    close(out_pipe[1]);
    close(err_pipe[1]);
    _out.fd = out_pipe[0];
    _err.fd = err_pipe[0];
    if (options.terminal) {
        close(slave);
        _terminal.fd = master;
        _input_fd = dup(master);
    } else {
        close(in_pipe[0]);
        _input_fd = in_pipe[1];
    }
    start_reader(_out);
    start_reader(_err);
    if (_terminal.fd >= 0) {
        start_reader(_terminal);
    }
}

Process::~Process() {
    if (!_status) {
        ::kill(_pid, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (_input_fd >= 0) close(_input_fd);
    for (Stream* stream : {&_out, &_err, &_terminal}) {
        // Join before closing: a reader may still be using its descriptor, whose number could
        // otherwise be reused.
        if (stream->reader.joinable()) stream->reader.join();
        if (stream->fd >= 0) close(stream->fd);
    }
}

void Process::start_reader(Stream& stream) {
    stream.reader = std::thread([this, &stream] {
        char buffer[4096];
        for (;;) {
            // Reads without the lock, so that a silent child does not block `out` or the waits.
            // Zero is end of file; a terminal master reports an error instead.
            const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(_mutex);
            stream.data.append(buffer, static_cast<std::size_t>(n));
            _changed.notify_all();
        }
    });
}

void Process::signal(int signal_number) {
    if (!_status) {
        ::kill(_pid, signal_number);
    }
}

// Polls every 5 ms, and once even with a zero timeout. The output readers are joined first, so
// `out` and `err` are complete once a status is returned. SIGKILL (9) yields 128 + 9 = 137.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (_status) return _status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t done = waitpid(_pid, &raw, WNOHANG);
        if (done == _pid) {
            _status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            // The terminal's master never sees end of file while we hold a
            // copy of it; the reader ends once the child's side is closed.
            if (_out.reader.joinable()) _out.reader.join();
            if (_err.reader.joinable()) _err.reader.join();
            return _status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Process::out() const {
    std::lock_guard lock(_mutex);
    return _out.data;
}

std::string Process::err() const {
    std::lock_guard lock(_mutex);
    return _err.data;
}

std::string Process::terminal_output() const {
    std::lock_guard lock(_mutex);
    return _terminal.data;
}

// Searches everything captured so far, so text that arrived before the call counts and a repeated
// wait for it succeeds at once.
bool Process::wait_for(const Stream& stream, const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return stream.data.find(text) != std::string::npos; });
}

bool Process::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for(_out, text, timeout);
}

bool Process::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for(_err, text, timeout);
}

bool Process::wait_for_terminal(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for(_terminal, text, timeout);
}

void Process::type(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(_input_fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        check(n > 0, "write");
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace testing_support
