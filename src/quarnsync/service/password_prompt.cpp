#include "quarnsync/service/password_prompt.hpp"

#include "support/descriptor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarnsync {

using support::Descriptor;

namespace {

volatile sig_atomic_t g_interrupted_by = 0;

extern "C" void note_interrupt(int signal_number) { g_interrupted_by = signal_number; }

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a prompt that cannot be shown does not stop the reading
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Turns echo off for its lifetime and catches the signals that would otherwise
// end the process with the terminal left silent.
class SilentTerminal {
public:
    explicit SilentTerminal(int fd) : _fd(fd) {
        _have_settings = ::tcgetattr(_fd, &_saved) == 0;
        if (_have_settings) {
            termios silent = _saved;
            silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(_fd, TCSAFLUSH, &silent);
        }
        g_interrupted_by = 0;
        struct sigaction action {};
        action.sa_handler = note_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the read must return on a signal
        for (std::size_t i = 0; i < std::size(_signals); ++i) {
            ::sigaction(_signals[i], nullptr, &_saved_actions[i]);
            // A signal the process was told to ignore stays ignored.
            if (_saved_actions[i].sa_handler != SIG_IGN) ::sigaction(_signals[i], &action, nullptr);
        }
    }

    ~SilentTerminal() {
        if (_have_settings) ::tcsetattr(_fd, TCSAFLUSH, &_saved);
        for (std::size_t i = 0; i < std::size(_signals); ++i) {
            ::sigaction(_signals[i], &_saved_actions[i], nullptr);
        }
        if (g_interrupted_by != 0) ::raise(g_interrupted_by);
    }

    SilentTerminal(const SilentTerminal&) = delete;
    SilentTerminal& operator=(const SilentTerminal&) = delete;

private:
    static constexpr int _signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
    int _fd;
    termios _saved{};
    bool _have_settings = false;
    struct sigaction _saved_actions[std::size(_signals)] {};
};

}  // namespace

std::string prompt_password(std::string_view prompt) {
    Descriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.get() < 0) {
        throw PasswordPromptError(std::string("cannot ask for the password: no terminal (") +
                                  std::strerror(errno) +
                                  "); give it with -p VALUE, in USER_PASSWORD or in QUARNSYNC_SERVER_PASSWORD");
    }
    std::string line;
    bool line_ended = false;
    bool input_ended = false;
    {
        SilentTerminal silent(terminal.get());
        write_all(terminal.get(), prompt);
        char c = 0;
        while (g_interrupted_by == 0) {
            const ssize_t n = ::read(terminal.get(), &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                input_ended = true;
                break;
            }
            if (c == '\n') {
                line_ended = true;
                break;
            }
            line.push_back(c);
        }
        // The user's Enter was not echoed; end the prompt's line ourselves.
        write_all(terminal.get(), "\n");
    }
    // Reached only when a caught signal did not end the process after all.
    if (g_interrupted_by != 0) {
        throw PasswordPromptError("cannot ask for the password: interrupted");
    }
    if (!line_ended && input_ended && line.empty()) {
        throw PasswordPromptError("cannot ask for the password: the terminal input ended");
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace quarnsync
