// The service under a supervisor such as systemd: readiness and stopping
// notifications on the datagram socket named in NOTIFY_SOCKET, and log lines
// with their priority when standard error is the journal's stream.
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::eventually;
using testing_support::Process;
using testing_support::Simulator;

// A datagram socket bound to a fresh path, standing in for systemd's
// notification socket.
class NotifySocket {
public:
    NotifySocket() {
        std::string pattern = (fs::temp_directory_path() / "quarnsync-notify-XXXXXX").string();
        _directory = ::mkdtemp(pattern.data());
        _path = (_directory / "notify").string();
        _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, _path.c_str(), sizeof(address.sun_path) - 1);
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ADD_FAILURE() << "cannot bind " << _path << ": " << std::strerror(errno);
        }
    }
    ~NotifySocket() {
        if (_fd >= 0) ::close(_fd);
        fs::remove_all(_directory);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return _path; }

    // The next datagram, or nullopt when none came within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        pollfd ready{_fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[4096];
        const ssize_t size = ::recv(_fd, buffer, sizeof(buffer), 0);
        if (size < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(size));
    }

    // The next change of the service's state, passing over its status lines.
    std::optional<std::string> receive_state(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        for (;;) {
            std::optional<std::string> message = receive(timeout);
            if (!message || !message->starts_with("STATUS=")) return message;
        }
    }

private:
    fs::path _directory;
    std::string _path;
    int _fd = -1;
};

std::vector<std::string> service_args(const Simulator& server) {
    return {"--host", server.address(), "-p", std::string(Simulator::password)};
}

bool registered(const Simulator& server) {
    for (const auto& channel : server.channels()) {
        if (server.frame_methods(channel).size() >= 2) return true;
    }
    return false;
}

TEST(ServiceManager, ReadyOnceRegisteredAndStoppingWhenTheOrderlyEndBegins) {
    Simulator server;
    NotifySocket notify;
    Process service(testing_support::quarnsync_binary(), service_args(server),
                    {.env = {{"USER_PASSWORD", std::nullopt}, {"NOTIFY_SOCKET", notify.path()}}});

    EXPECT_EQ(notify.receive_state(), "READY=1") << service.err();
    EXPECT_TRUE(eventually([&] { return registered(server); }));
    service.signal(SIGTERM);
    EXPECT_EQ(notify.receive_state(), "STOPPING=1") << service.err();
    EXPECT_EQ(service.wait(), 0) << service.err();
    EXPECT_EQ(notify.receive_state(std::chrono::milliseconds(0)), std::nullopt) << "one message each";
}

TEST(ServiceManager, FailedStartSendsNoReadiness) {
    NotifySocket notify;
    Process service(testing_support::quarnsync_binary(), {"--host", "http://127.0.0.1:1", "-p", "x"},
                    {.env = {{"USER_PASSWORD", std::nullopt}, {"NOTIFY_SOCKET", notify.path()}}});
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(notify.receive_state(), "STOPPING=1") << service.err();
    EXPECT_EQ(notify.receive_state(std::chrono::milliseconds(0)), std::nullopt);
}

// The status line tells how many controllers are in sync, on their way and
// failing, when that changes and at most once a second.
TEST(ServiceManager, StatusLineCountsTheControllersAtMostOncePerSecond) {
    // The demo site's two controllers cannot be reached: they stay pending,
    // retrying their deliveries.
    Simulator server;
    NotifySocket notify;
    Process service(testing_support::quarnsync_binary(), {"--host", server.address(), "-p", "secret", "-d", "100"},
                    {.env = {{"USER_PASSWORD", std::nullopt},
                             {"NOTIFY_SOCKET", notify.path()},
                             {"QUARNSYNC_CONTROLLER_PASSWORD", "x"}}});
    std::vector<std::string> lines;
    std::vector<std::chrono::steady_clock::time_point> times;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until &&
           (lines.empty() || lines.back() != "STATUS=0 in sync, 2 pending, 0 failing")) {
        const std::optional<std::string> message = notify.receive(std::chrono::seconds(20));
        if (!message) break;
        if (!message->starts_with("STATUS=")) continue;
        lines.push_back(*message);
        times.push_back(std::chrono::steady_clock::now());
    }
    ASSERT_FALSE(lines.empty()) << service.err();
    EXPECT_EQ(lines.back(), "STATUS=0 in sync, 2 pending, 0 failing") << service.err();
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_NE(lines[i], lines[i - 1]) << "only changes are sent";
        // Datagrams are taken as they come; a little room for the scheduling of this test.
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(900)) << lines[i];
    }
    service.signal(SIGTERM);
    EXPECT_EQ(notify.receive_state(), "STOPPING=1") << service.err();
    EXPECT_EQ(service.wait(), 0) << service.err();
}

struct JournalCase {
    const char* name;
    // Shell words that set JOURNAL_STREAM (or not) before the service starts.
    const char* journal_stream;
    bool prefixed;
    friend void PrintTo(const JournalCase& journal, std::ostream* out) { *out << journal.name; }
};

class JournalLog : public testing::TestWithParam<JournalCase> {};

// The service fails at once for want of a password: the banner (INFO), a
// DEBUG line, the error line (ERROR) and its trace on the lines after it.
TEST_P(JournalLog, LinesCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
    // The shell names the device and inode of the standard error that the
    // service inherits, as systemd does for the stream it connects.
    const std::string script = std::string(GetParam().journal_stream) + " exec \"$0\" -l DEBUG";
    Process service("/bin/sh", {"-c", script, testing_support::quarnsync_binary()},
                    {.env = {{"USER_PASSWORD", std::nullopt},
                             {"QUARNSYNC_SERVER_PASSWORD", std::nullopt},
                             {"JOURNAL_STREAM", std::nullopt}}});
    ASSERT_EQ(service.wait(), 1) << service.err();
    const std::string log = service.err();

    const std::string info = GetParam().prefixed ? "<6>" : "";
    const std::string debug = GetParam().prefixed ? "<7>" : "";
    const std::string error = GetParam().prefixed ? "<3>" : "";
    EXPECT_EQ(log.rfind(info + "Quarn Sync Extension 1.1.6\n" + debug + "Server address: ", 0), 0u) << log;
    EXPECT_NE(log.find("\n" + error + "Error: no server password"), std::string::npos) << log;
    EXPECT_NE(log.find("\n" + error + "Failure: "), std::string::npos) << log;
    if (GetParam().prefixed) {
        // Every line, trace lines included.
        std::size_t start = 0;
        while (start < log.size()) {
            EXPECT_EQ(log[start], '<') << log.substr(start, log.find('\n', start) - start);
            const std::size_t end = log.find('\n', start);
            start = end == std::string::npos ? log.size() : end + 1;
        }
    } else {
        EXPECT_EQ(log.find("<"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, JournalLog,
    testing::Values(
        JournalCase{"StandardErrorIsTheJournal", "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2);", true},
        JournalCase{"JournalStreamNamesAnotherFile", "export JOURNAL_STREAM=$(stat -L -c %d:%i \"$0\");", false},
        JournalCase{"NoJournalStream", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
