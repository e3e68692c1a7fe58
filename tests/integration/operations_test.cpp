// What operators see and steer: the status server (/metrics, /status), the
// retries of failed controllers, the reload on SIGHUP and the signals the
// service ignores. vantic-sim plays the server and two HTTPS controllers;
// quarnsync runs as a process.
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/simulator.hpp"
#include "support/test_certificates.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Process;
using testing_support::Simulator;

// Runs quarnsync as a child process against a simulator and checks it from outside: through its
// HTTP status pages, its error output, its exit code and the calls and events the simulator
// recorded. The fixture starts the simulator first, learns the two controller hosts from it and
// passes its address on when a test calls start_service. Tests then script the simulator or signal
// the process, and poll until the effect shows, because the two processes run independently. A raw
// socket client sends malformed requests and holds connections open. On teardown a service that
// still runs is told to quit and must exit with 0.
constexpr const char* controller_password = "ctl-secret";
// The demo site's own password of access point 1.
constexpr const char* accesspoint_password = "demo-controller-1";

// A TCP connection to the status server, spoken to byte by byte.
class Connection {
public:
    // Nothing is thrown when the connection fails; the outcome is kept for connected(). Success
    // only means that the kernel completed the TCP handshake, not that the server has accepted the
    // connection or will serve it. SOCK_CLOEXEC keeps the descriptor from staying open in programs
    // the test process starts.
    explicit Connection(int port) : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = ::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() {
        // The descriptor is -1 when socket() failed, and then there is nothing to close.
        if (_fd >= 0) ::close(_fd);
    }
    // Each object owns its descriptor; a copy would close the same number a second time, perhaps
    // after it was given to another connection.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return _connected; }

    // One send call may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Everything until the server closes; nullopt when it has not closed
    // within `timeout`.
    std::optional<std::string> receive_all(std::chrono::milliseconds timeout = 10s) {
        // The deadline covers the whole read, not each wait, so a peer that sends a little now and
        // then cannot stretch it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string data;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            // A rest of less than one millisecond is cut to 0 and counts as expired. The check
            // also keeps a negative value from poll, which would take it as waiting without limit.
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{_fd, POLLIN, 0};
            // A time-out gives 0 and an error -1; both end in nullopt.
            if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char buffer[16384];
            const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            // A connection closed without a byte yields an empty string, which is still a filled
            // optional. The test with held connections relies on that to tell closed from still
            // open.
            if (n <= 0) return data;  // closed (or reset)
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int _fd;
    bool _connected = false;
};

// A status of 0 means that no usable answer came: no connection, a failed send, no close within
// the time-out, or text that does not start as HTTP/1.1.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

Answer parse_answer(const std::string& raw) {
    Answer answer;
    // Without a blank line the search gives npos; the whole text then becomes the head and the
    // body stays empty.
    const std::size_t end = raw.find("\r\n\r\n");
    answer.head = raw.substr(0, end);
    if (end != std::string::npos) answer.body = raw.substr(end + 4);
    // "HTTP/1.1 " has 9 characters, so the code sits at positions 9 to 11 and 12 characters are
    // the least needed. "HTTP/1.1 404 Not Found" gives 404.
    if (raw.starts_with("HTTP/1.1 ") && raw.size() >= 12) answer.status = std::stoi(raw.substr(9, 3));
    return answer;
}

// The end of the answer is the closing of the connection; Content-Length is not looked at. A
// server that kept the connection open would make this wait out the 10 s of receive_all and report
// status 0.
Answer http_exchange(int port, const std::string& request) {
    Connection connection(port);
    if (!connection.connected() || !connection.send(request)) return {};
    const std::optional<std::string> raw = connection.receive_all();
    return raw ? parse_answer(*raw) : Answer{};
}

// No "Connection: close" is sent, so the helper depends on the server ending the connection after
// one answer.
Answer get(int port, const std::string& path) {
    return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The value of one sample ("name{labels}" exactly as written), if present.
std::optional<double> sample(const std::string& metrics, const std::string& key) {
    // The added space makes the key match as a whole: a name does not match a longer one that
    // begins with it, nor the same name followed by labels.
    const std::string line_start = key + " ";
    std::size_t at = 0;
    while (at < metrics.size()) {
        const std::size_t end = metrics.find('\n', at);
        // The last line may lack its newline; it is then taken up to the end of the text, and the
        // loop stops after it.
        const std::string line = metrics.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A missing sample is nullopt and not 0, so a comparison with 0.0 fails when the metric is
        // absent instead of passing by accident.
        if (line.starts_with(line_start)) return std::stod(line.substr(line_start.size()));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

// sample() compares text, so the order of the labels counts: host first, then accesspoint, as in
// name{host="h",accesspoint="1"}.
std::string controller_key(const std::string& name, const std::string& host, const std::string& accesspoint) {
    return name + "{host=\"" + host + "\",accesspoint=\"" + accesspoint + "\"}";
}

// gtest builds a new object for each test, so scripts, recorded calls and events do not carry over
// from one test to the next.
class Operations : public ::testing::Test {
protected:
    // The members are initialized before this body runs, so the simulator can already be asked for
    // its controllers.
    Operations() {
        const json::value controllers = sim.control("sim.controllers");
        for (const auto& controller : controllers.as_array()) {
            const std::string host(controller.at("host").as_string());
            const json::value& accesspoint = controller.at("accessPointId");
            // The id may come as a JSON string or as a number; both end as the same text, so 1 and
            // "1" are equal here. Any id other than "1" goes to host2.
            const std::string id = accesspoint.is_string() ? std::string(accesspoint.as_string())
                                                           : json::serialize(accesspoint);
            (id == "1" ? host1 : host2) = host;
        }
    }

    // A wait of 0 ms only asks whether the process has ended. A service the test has already ended
    // is left alone; one that still runs must quit in order, which gives each test a check of the
    // exit code.
    ~Operations() override {
        if (service && !service->wait(0ms)) {
            sim.control("sim.aboutToQuit");
            EXPECT_EQ(service->wait(), 0) << service->err();
        }
    }

    // The simulator's address and password are always passed; extra options follow them. A test
    // gives ca_file when it wants to rewrite that file while the service runs; otherwise the
    // fixture's own authority is used.
    void start_service(std::vector<std::string> extra = {}, std::optional<std::string> ca_file = std::nullopt) {
        std::vector<std::string> args{"--host", sim.address(), "-p", std::string(Simulator::password),
                                      "-l",     "DEBUG",       "--delay", "100"};
        args.insert(args.end(), extra.begin(), extra.end());
        service = std::make_unique<Process>(
            testing_support::quarnsync_binary(), args,
            testing_support::ProcessOptions{{{"USER_PASSWORD", std::nullopt},
                                             {"QUARNSYNC_CONTROLLER_CA_FILE", ca_file.value_or(certs.ca_file())},
                                             {"QUARNSYNC_CONTROLLER_PASSWORD", controller_password}}});
    }

    // The port the service reports for its status server.
    int status_port() {
        // Tests ask for port 0, which lets the system choose a free one, so the real number is
        // known only from this log line.
        const std::string marker = "Status served at http://127.0.0.1:";
        // An ASSERT macro returns without a value and cannot be used in a function that returns
        // int. A missing line is therefore handled again below, with port 0 as the result.
        EXPECT_TRUE(service->wait_for_err(marker)) << service->err();
        const std::string err = service->err();
        const std::size_t at = err.find(marker);
        return at == std::string::npos ? 0 : std::stoi(err.substr(at + marker.size()));
    }

    // Refused calls are in this list too; accepted_syncs filters them out.
    json::array syncs(const std::string& host) const {
        return sim.control("sim.syncs", {json::value(host), true}).as_array();
    }

    // Syncs of the host that the controller took.
    std::size_t accepted_syncs(const std::string& host) const {
        std::size_t count = 0;
        for (const auto& sync : syncs(host)) {
            const json::value& answered = sync.at("answered");
            // The order of the checks matters: as_object throws on anything but an object, so
            // is_object comes first. A scripted refusal has "error" where a taken sync has
            // "answer" and is not counted.
            if (sync.at("authorized").as_bool() && answered.is_object() && answered.as_object().contains("answer")) {
                ++count;
            }
        }
        return count;
    }

    // The comparison is with the message template, placeholders such as $host included, so the
    // count covers all hosts together. Two "Updated host: $host" events after the start mean that
    // both controllers were served.
    std::size_t events(std::string_view message) const {
        std::size_t count = 0;
        const json::value all = sim.control("sim.events");
        for (const auto& event : all.as_array()) {
            if (event.at("message") == json::value(message)) ++count;
        }
        return count;
    }

    // The count grows over the simulator's whole life, so tests take it before and after a step
    // and compare.
    std::size_t model_fetches() const {
        return sim.control("sim.calls", {json::value("Vantic.getModel")}).as_array().size();
    }

    // An empty object stands for a page that was not served or a host that is not listed. Callers
    // that poll use the non-const operator[], which yields null for a missing "state"; the
    // comparison is then false and the polling goes on instead of throwing.
    json::object controller_status(int port, const std::string& host) {
        const Answer answer = get(port, "/status");
        if (answer.status != 200) return {};
        const json::value document = json::parse(answer.body);
        for (const auto& entry : document.at("controllers").as_array()) {
            if (entry.at("host") == json::value(host)) return entry.as_object();
        }
        return {};
    }

    // A change of the site that gives controller 1 a new dataset.
    void rename_accesspoint1(const std::string& label) {
        // With an id setModel changes the existing record; without one, as in the test of unserved
        // hosts, it creates a new record.
        sim.vantic("setModel", {json::value("AccessPoints"), json::object{{"id", "1"}, {"label", label}}});
    }

    // The order of these members matters. The certificates must exist before the simulator is
    // given their directory, and the process is destroyed before the simulator it talks to.
    testing_support::TestCertificates certs;
    Simulator sim{{"--certs", certs.directory().string(), "--serve-controllers", "--controller-password",
                   controller_password}};
    std::string host1;
    std::string host2;
    std::unique_ptr<Process> service;
};

// One delivery at a time (blocking calls) and parallel deliveries (the
// non-blocking transport) report the same.
class StatusOfDeliveries : public Operations, public testing::WithParamInterface<const char*> {};

// Leads host1 through one refusal and one retry and reads the counters at both ends. First one
// delivery has failed; at the end two are confirmed, the first to host2 and the retried one to
// host1, in one retry round.
TEST_P(StatusOfDeliveries, StatusAndMetricsFollowAFailingAndThenRecoveringController) {
    // Refused at once (no retry), with a text that would break a line of the log.
    sim.control("sim.controllerScript",
                {json::value(host1), json::array{json::object{
                                         {"error", json::object{{"code", -32601}, {"message", "no such\nmethod"}}}}}});
    start_service({"--status-address", "127.0.0.1:0", "--retry-failed", "3", "--parallel-deliveries", GetParam()});
    const int port = status_port();

    ASSERT_TRUE(eventually([&] { return controller_status(port, host1)["state"] == json::value("failed"); }))
        << service->err();
    // The second host must be settled as well before the pages are read, because its in_sync
    // sample is checked below.
    ASSERT_TRUE(eventually([&] { return controller_status(port, host2)["state"] == json::value("in_sync"); }));
    // This page and the metrics after it have to be read within the 3 s before the retry round,
    // which turns the state of host1 to in_sync.
    const json::object failed = controller_status(port, host1);
    EXPECT_EQ(failed.at("accesspoint"), json::value("1"));
    EXPECT_EQ(failed.at("in_sync"), json::value(false));
    // The literal holds a backslash and an n, not a line break: the controller's text is escaped
    // so that it stays on one line.
    EXPECT_EQ(failed.at("last_error"), json::value("no such\\nmethod"));
    EXPECT_EQ(failed.at("last_confirmation"), json::value(nullptr));
    EXPECT_EQ(failed.at("consecutive_failures"), json::value(1));
    EXPECT_EQ(failed.at("attempts"), json::value(1));

    const Answer metrics = get(port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << metrics.head;
    const std::string& text = metrics.body;
    EXPECT_EQ(sample(text, controller_key("quarnsync_controller_in_sync", host1, "1")), 0.0) << text;
    EXPECT_EQ(sample(text, controller_key("quarnsync_controller_in_sync", host2, "2")), 1.0) << text;
    EXPECT_EQ(sample(text, controller_key("quarnsync_controller_consecutive_failures", host1, "1")), 1.0);
    // The size of the dataset is known even though its delivery failed. value_or(0) lets a missing
    // sample fail the bound.
    EXPECT_GT(sample(text, controller_key("quarnsync_controller_dataset_bytes", host1, "1")).value_or(0), 100.0);
    // Before the first confirmation the sample is left out altogether; a 0 would read as a time in
    // 1970.
    EXPECT_FALSE(sample(text, controller_key("quarnsync_controller_last_confirmation_timestamp_seconds", host1, "1")));
    EXPECT_TRUE(sample(text, controller_key("quarnsync_controller_last_confirmation_timestamp_seconds", host2, "2")));
    EXPECT_EQ(sample(text, "quarnsync_deliveries_total{outcome=\"failed\"}"), 1.0);
    EXPECT_EQ(sample(text, "quarnsync_channel_registered"), 1.0);
    EXPECT_GE(sample(text, "quarnsync_pipeline_passes_total").value_or(0), 1.0);
    EXPECT_GT(sample(text, "process_resident_memory_bytes").value_or(0), 0.0);
    EXPECT_GE(sample(text, "quarnsync_model_fetches_total{model=\"UsersGroups\"}").value_or(0), 1.0) << text;
    EXPECT_GT(sample(text, "quarnsync_model_fetch_bytes_total{model=\"UsersGroups\"}").value_or(0), 100.0);
    EXPECT_GT(sample(text, "quarnsync_pipeline_last_pass_seconds{stage=\"fetch\"}").value_or(0), 0.0);
    // Neither page may show a password, nor the other two strings. Only the bodies are searched,
    // at a moment when an error text is on the status page.
    for (const Answer& page : {metrics, get(port, "/status")}) {
        for (const char* secret : {controller_password, accesspoint_password, "\"secret\"", "quarn1.sync"}) {
            EXPECT_EQ(page.body.find(secret), std::string::npos) << secret;
        }
    }

    // The round after 3 s delivers the same dataset again; the controller
    // now takes it.
    ASSERT_TRUE(eventually([&] { return controller_status(port, host1)["state"] == json::value("in_sync"); }, 15s))
        << service->err();
    EXPECT_TRUE(service->wait_for_err("Retrying the failed delivery to " + host1)) << service->err();
    const std::string recovered = get(port, "/metrics").body;
    EXPECT_EQ(sample(recovered, controller_key("quarnsync_controller_in_sync", host1, "1")), 1.0) << recovered;
    EXPECT_EQ(sample(recovered, controller_key("quarnsync_controller_consecutive_failures", host1, "1")), 0.0);
    EXPECT_TRUE(sample(recovered, controller_key("quarnsync_controller_last_confirmation_timestamp_seconds", host1, "1")));
    EXPECT_EQ(sample(recovered, "quarnsync_retry_rounds_total"), 1.0);
    EXPECT_EQ(sample(recovered, "quarnsync_deliveries_total{outcome=\"confirmed\"}"), 2.0);
    EXPECT_EQ(sample(recovered, "quarnsync_deliveries_in_flight"), 0.0);
    const json::value document = json::parse(get(port, "/status").body);
    // The whole object is compared, so an additional or missing key fails the test as well as a
    // wrong count.
    EXPECT_EQ(document.at("service").at("controllers"),
              json::parse(R"({"in_sync": 2, "pending": 0, "failing": 0})"));
    EXPECT_EQ(document.at("service").at("state"), json::value("running"));
}

// Test names must be unique and made of letters and digits. Only the first character of the value
// is looked at, so another value needs its own branch here: "10" would be called Blocking too.
INSTANTIATE_TEST_SUITE_P(Deliveries, StatusOfDeliveries, testing::Values("1", "4"),
                         [](const auto& info) { return std::string(info.param[0] == '1' ? "Blocking" : "Parallel"); });

// Controller access points that cannot be served have no host to be listed
// under; they are counted.
TEST_F(Operations, AccessPointsWithoutAServableHostAreCounted) {
    start_service({"--status-address", ":0"});
    const int port = status_port();
    // Both regular controllers are served first, so that the new access points reach a service
    // that is already running.
    ASSERT_TRUE(eventually([&] { return events("Updated host: $host") >= 2; })) << service->err();
    // The first two claim the same host and are both counted as shared, which gives 2; the third
    // is not a valid host and gives 1.
    for (const char* host : {"127.0.0.1:19", "127.0.0.1:19", "not a host!"}) {
        const json::value created =
            sim.vantic("setModel", {json::value("AccessPoints"), json::object{{"label", "Extra"}, {"function", 2}}});
        // The host is a property and not a field of the model, so it takes a second call with the
        // id from the first answer.
        const json::value written = sim.vantic(
            "setAccessPointProperty", {json::value("/Properties/Controller/Host"), json::value(host), created.at("id")});
        ASSERT_EQ(written, json::value(true)) << created;
    }
    // Both counts are taken from one page, so they describe the same moment. A sample not there
    // yet compares unequal and the polling goes on.
    ASSERT_TRUE(eventually([&] {
        const std::string metrics = get(port, "/metrics").body;
        return sample(metrics, "quarnsync_controllers_unserved{reason=\"shared_host\"}") == 2.0 &&
               sample(metrics, "quarnsync_controllers_unserved{reason=\"invalid_host\"}") == 1.0;
    })) << service->err();
    const json::value document = json::parse(get(port, "/status").body);
    EXPECT_EQ(document.at("service").at("unserved_accesspoints"),
              json::parse(R"({"invalid_host": 1, "shared_host": 2})"));
    // The unserved access points are not added to the list; it keeps the two regular hosts.
    EXPECT_EQ(document.at("controllers").as_array().size(), 2U);
}

TEST_F(Operations, StatusAddressInUseFailsTheStart) {
    // The test holds the port itself, so the conflict is certain. The port is left at 0 for bind
    // to choose, and getsockname reads back which one it was.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Listening matters: on Linux two sockets with SO_REUSEADDR may share an address as long as
    // neither listens.
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    start_service({"--status-address", "127.0.0.1:" + port});
    EXPECT_EQ(service->wait(), 1) << service->err();
    EXPECT_NE(service->err().find("Error: cannot serve the status at 127.0.0.1:" + port + ": "), std::string::npos)
        << service->err();
    EXPECT_TRUE(sim.channels().empty()) << "nothing was registered";
    ::close(taken);
}

// A controller with a wrong password fails all five attempts (30 s); once the
// password is mended, the round after one interval delivers it, with no
// change of the site and no pass of the pipeline.
TEST_F(Operations, RetryFailedConfirmsAMendedControllerWithinOneInterval) {
    // From here the simulator expects another password for host1 than the one quarnsync uses, so
    // its calls are refused until the right one is put back.
    sim.control("sim.controllerPassword", {json::value(host1), "wrong"});
    start_service({"--retry-failed", "4"});
    ASSERT_TRUE(eventually([&] { return events("Sync Error: $error") >= 1; }, 60s)) << service->err();
    // The clock starts when the polling sees the event, a little after the failure itself. That is
    // why the lower bound below is 3 s and not the full interval of 4 s.
    const auto failed_at = std::chrono::steady_clock::now();
    sim.control("sim.controllerPassword", {json::value(host1), accesspoint_password});
    // Taken after the failure, so the fetches of the first pass are included and any further one
    // would show.
    const std::size_t fetches = model_fetches();

    ASSERT_TRUE(eventually([&] { return accepted_syncs(host1) >= 1; }, 15s)) << service->err();
    const auto waited = std::chrono::steady_clock::now() - failed_at;
    EXPECT_GE(waited, 3s);
    // The interval of 4 s plus 3 s for the call and the polling. Together with the lower bound,
    // the delivery must come between 3 s and 7 s after the failure was seen.
    EXPECT_LT(waited, 4s + 3s);
    EXPECT_EQ(model_fetches(), fetches) << "no pass of the pipeline was needed";
    EXPECT_TRUE(eventually([&] { return events("Updated host: $host") >= 2; })) << service->err();
    EXPECT_NE(service->err().find("Retrying the failed delivery to " + host1), std::string::npos);
}

// Without --retry-failed a failed controller waits for the next change; a
// reload delivers it at once, fetches every model again and the service goes on.
TEST_F(Operations, ReloadDeliversAFailedControllerAtOnceAndTheServiceGoesOn) {
    // The script holds one refusal without a count, so the next delivery is taken. The test of a
    // stop during a retry round uses a count of -1 to have all of them refused.
    sim.control("sim.controllerScript",
                {json::value(host1),
                 json::array{json::object{{"error", json::object{{"code", -32601}, {"message", "refused"}}}}}});
    start_service();
    ASSERT_TRUE(eventually([&] { return events("Sync Error: $error") == 1; })) << service->err();
    // Nothing signals that a delivery will not happen, so the test waits a while and then counts.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(syncs(host1).size(), 1U) << "nothing delivers the controller again by itself";

    // Read before the signal; afterwards the reload may already have fetched some models.
    const std::size_t fetches = model_fetches();
    service->signal(SIGHUP);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return accepted_syncs(host1) >= 1; }, 10s)) << service->err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE(eventually([&] { return model_fetches() >= fetches + 10; })) << "every model is fetched again";
    // nullopt means that the process had not ended after 500 ms. SIGHUP ends a process by default,
    // so this shows that the service handles it.
    EXPECT_EQ(service->wait(500ms), std::nullopt) << service->err();

    const std::string reload_line = "Reloading: reading the controllers' CA file again";
    const std::string err = service->err();
    const std::size_t first = err.find(reload_line);
    EXPECT_NE(first, std::string::npos) << err;
    // The search starts one character after the first hit, so it can only find a second line.
    EXPECT_EQ(err.find(reload_line, first + 1), std::string::npos) << "one line per reload";

    // The second signal shows that handling SIGHUP is not used up by the first.
    service->signal(SIGHUP);
    EXPECT_TRUE(eventually([&] {
        const std::string now = service->err();
        return now.find(reload_line, now.find(reload_line) + 1) != std::string::npos;
    }));
    EXPECT_EQ(service->wait(500ms), std::nullopt) << service->err();
}

// The CA file is read again on reload: an unusable one is reported and the
// trust read before stays in force; a renewed one takes effect.
TEST_F(Operations, ReloadRenewsTheControllerTrustAndKeepsItWhenTheFileIsUnusable) {
    // A copy, because the test overwrites it while the fixture's own file stays as it was.
    const fs::path trust = certs.directory() / "trust.pem";
    fs::copy_file(certs.ca_file(), trust);
    start_service({}, trust.string());
    ASSERT_TRUE(eventually([&] { return events("Updated host: $host") >= 2; })) << service->err();

    // The temporary stream is destroyed at the end of the statement, so the text is written and
    // the file closed before the signal is sent.
    std::ofstream(trust, std::ios::trunc) << "not a certificate\n";
    service->signal(SIGHUP);
    // The reload must be over before the site changes; otherwise the delivery could use the trust
    // from before and prove nothing.
    ASSERT_TRUE(service->wait_for_err("Reload: the controllers' CA file cannot be used")) << service->err();
    rename_accesspoint1("Renamed once");
    // One sync from the start and one after the renaming make 2; the second was made with the old
    // trust still in force.
    EXPECT_TRUE(eventually([&] { return accepted_syncs(host1) >= 2; })) << service->err();

    // A second authority, which did not issue the certificates that the simulator's controllers
    // show.
    const testing_support::TestCertificates other;
    fs::copy_file(other.ca_file(), trust, fs::copy_options::overwrite_existing);
    service->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] {
        const std::string err = service->err();
        // The first such line belongs to the reload with the unusable file, so the second one is
        // waited for.
        const std::string line = "Reloading: reading";
        return err.find(line, err.find(line) + 1) != std::string::npos;
    })) << service->err();
    const std::size_t before = syncs(host1).size();
    // The search for the exception starts at this length, so earlier output cannot satisfy it.
    const std::size_t logged = service->err().size();
    rename_accesspoint1("Renamed twice");
    EXPECT_TRUE(eventually([&] {
        return service->err().find("update_controller raised exception CertificateError", logged) != std::string::npos;
    })) << service->err().substr(logged);
    // The service drops the connection over the certificate before it sends a request, so the
    // simulator records no further call.
    EXPECT_EQ(syncs(host1).size(), before) << "a controller of another authority is not trusted";
}

// With an interval of an hour the exit within 3 s can only come from the signal breaking off the
// wait. The count of calls shows that stopping does not set off a last delivery.
TEST_F(Operations, StopWhileARetryRoundWaitsEndsAtOnce) {
    sim.control("sim.controllerScript",
                {json::value(host1),
                 json::array{json::object{{"error", json::object{{"code", -32601}, {"message", "refused"}}}, {"count", -1}}}});
    start_service({"--retry-failed", "3600"});
    ASSERT_TRUE(eventually([&] { return events("Sync Error: $error") == 1; })) << service->err();
    const auto stopped = std::chrono::steady_clock::now();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0) << service->err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
    EXPECT_EQ(syncs(host1).size(), 1U);
}

TEST_F(Operations, UserSignalsAreIgnored) {
    start_service();
    ASSERT_TRUE(eventually([&] { return events("Updated host: $host") >= 2; })) << service->err();
    // The default action of both signals is to end the process, so being alive a second later
    // shows that they are ignored.
    service->signal(SIGUSR1);
    service->signal(SIGUSR2);
    EXPECT_EQ(service->wait(1s), std::nullopt) << service->err();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0) << service->err();
    // An orderly end sends this call before the exit. All channels are searched, since the frame
    // may be in any of them.
    bool unregistered = false;
    for (const auto& channel : sim.channels()) {
        for (const std::string& method : sim.frame_methods(channel)) unregistered |= method == "unregisterObserver";
    }
    EXPECT_TRUE(unregistered);
}

// Checks the refusals one connection at a time first, then holds thirty connections at once and
// looks at the cap, the time limit and the deliveries that go on meanwhile.
TEST_F(Operations, StatusServerRefusesBadRequestsAndHostileClientsWhileTheChannelIsServed) {
    start_service({"--status-address", ":0"});
    const int port = status_port();
    ASSERT_TRUE(eventually([&] { return events("Updated host: $host") >= 2; })) << service->err();

    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::string header = "Host: 127.0.0.1\r\n";
    // Queries are ignored, and HTTP/1.0 needs no Host header, yet its answer must start with
    // HTTP/1.1 for parse_answer to read it. The binary request gives its length of 11 explicitly,
    // because its zero bytes would otherwise end the string early.
    const std::vector<Case> cases{
        {"unknown path", "GET /nope HTTP/1.1\r\n" + header + "\r\n", 404},
        {"root", "GET / HTTP/1.1\r\n" + header + "\r\n", 404},
        {"path below a page", "GET /metrics/x HTTP/1.1\r\n" + header + "\r\n", 404},
        {"absolute form", "GET http://x/metrics HTTP/1.1\r\n" + header + "\r\n", 404},
        {"query", "GET /metrics?debug=1 HTTP/1.1\r\n" + header + "\r\n", 200},
        {"HTTP/1.0", "GET /status HTTP/1.0\r\n\r\n", 200},
        {"other method", "POST /metrics HTTP/1.1\r\n" + header + "Content-Length: 0\r\n\r\n", 405},
        {"body", "GET /status HTTP/1.1\r\n" + header + "Content-Length: 5\r\n\r\nhello", 413},
        {"huge header", "GET /metrics HTTP/1.1\r\n" + header + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"many fields", [&] {
             std::string request = "GET /metrics HTTP/1.1\r\n" + header;
             // Each field takes 8 to 11 bytes, about 20,900 in all: as much as the huge header
             // above, but without a long line.
             for (int i = 0; i < 2000; ++i) request += "X-" + std::to_string(i) + ": y\r\n";
             return request + "\r\n";
         }(), 431},
        {"no HTTP", "HELLO\r\n\r\n", 400},
        {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        const Answer answer = http_exchange(port, c.request);
        EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.head;
    }
    // http_exchange reads until the close, so a body sent by mistake would show up here.
    const Answer head = http_exchange(port, "HEAD /status HTTP/1.1\r\n" + header + "\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());

    // Clients that hold connections: silent ones, one that stops in the middle
    // of its request and one that trickles a byte now and then. They are cut
    // off after the request time (5 s); beyond the cap of 16 connections, new
    // ones are closed at once.
    // The connections of the cases above end as their clients close them.
    std::this_thread::sleep_for(300ms);
    // Connection cannot be copied, and the pointers keep each object at its address while the
    // vector grows; the thread below holds one of them.
    std::vector<std::unique_ptr<Connection>> held;
    // The order of opening counts: the first 16 take the places and the other 14 go beyond the
    // cap.
    for (int i = 0; i < 30; ++i) held.push_back(std::make_unique<Connection>(port));
    held.front()->send("GET /metrics HTTP/1.1\r\nHo");
    const auto opened = std::chrono::steady_clock::now();
    // The loop could send for 8 s, longer than the request time, so the server's cut ends it
    // through a failed send. Until the join below only EXPECT checks may be used: an ASSERT would
    // leave the function with the thread still joinable, and that ends the program.
    std::thread trickle([connection = held[1].get()] {
        for (int i = 0; i < 20 && connection->send("X"); ++i) std::this_thread::sleep_for(400ms);
    });

    // The loop serves the notification channel all the while: a change
    // reaches the controller.
    const std::size_t before = accepted_syncs(host1);
    rename_accesspoint1("Renamed while held");
    EXPECT_TRUE(eventually([&] { return accepted_syncs(host1) > before; }, 10s)) << service->err();

    std::size_t closed_at_once = 0;
    for (std::size_t i = 16; i < held.size(); ++i) {
        // An empty answer still counts as closed; nullopt means that the connection was still open
        // after 100 ms.
        if (held[i]->receive_all(100ms)) ++closed_at_once;
    }
    EXPECT_EQ(closed_at_once, held.size() - 16) << "beyond the cap connections are closed at once";
    // This has to run before the request time frees the first places. Status 0 means that the
    // connection ended without an answer.
    EXPECT_EQ(get(port, "/metrics").status, 0) << "while 16 are held, no more are served";

    for (std::size_t i = 0; i < 16; ++i) {
        // All 16 share one limit of 9 s after the opening, the 5 s of request time plus a margin.
        // Once it has passed, 1 ms is still allowed, because receive_all returns nullopt for 0
        // without looking at the socket.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(opened + 9s - std::chrono::steady_clock::now());
        EXPECT_TRUE(held[i]->receive_all(std::max(left, 1ms))) << "held connection " << i << " is closed in time";
    }
    trickle.join();
    // The lower bound shows that the connections were cut by the time limit and not closed early.
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 4s) << "the held ones had their time";
    // With the held connections gone, their places are free and the page is served again.
    EXPECT_EQ(get(port, "/metrics").status, 200);
}

}  // namespace
