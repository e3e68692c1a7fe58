#include "vantic-sim/controllers.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <strings.h>

namespace json = boost::json;

namespace vantic_sim {

namespace {

// A number beyond the range of a double parses as NaN or Infinity, which an
// answer could not carry: it is recorded as null (the sync's "body" has it as sent).
void without_unbounded_numbers(json::value& value) {
    if (value.is_double() && !std::isfinite(value.get_double())) {
        value = nullptr;
    } else if (auto* array = value.if_array()) {
        for (auto& item : *array) without_unbounded_numbers(item);
    } else if (auto* object = value.if_object()) {
        for (auto& member : *object) without_unbounded_numbers(member.value());
    }
}

constexpr std::string_view sync_path = "/vantic.cgi";
constexpr std::string_view sync_method = "quarn1.sync";
constexpr std::string_view controller_user = "rpc";

// What a controller does with one sync call.
struct Step {
    json::object source;  // the step as given, reported with each request it answered
    std::int64_t remaining = 1;  // negative: for ever
    std::optional<json::value> answer;
    std::optional<json::object> error;
    unsigned http_status = 0;
    std::optional<std::string> body;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds byte_pause{0};
    bool drop = false;
    bool hang = false;
};

// The answer of a controller that has nothing to report: the dataset is taken.
Step default_step() {
    Step step;
    step.answer = json::object{{"result", true}, {"messages", json::array()}};
    step.source = {{"answer", *step.answer}};
    return step;
}

// Accepts both integer kinds of Boost.JSON, as long as the value fits into int64. A number such as
// 1.0 is a double and is refused.
std::int64_t integer_member(const json::value& value, std::string_view name) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get_uint64());
    throw ControllerError("step member \"" + std::string(name) + "\" must be an integer");
}

Step parse_step(const json::value& value) {
    if (!value.is_object()) throw ControllerError("a script step must be an object");
    Step step;
    step.source = value.get_object();
    int kinds = 0;
    for (const auto& [key, member] : step.source) {
        if (key == "answer") {
            step.answer = member;
            ++kinds;
        } else if (key == "error") {
            const auto* error = member.if_object();
            if (!error || !error->contains("code"))
                throw ControllerError("\"error\" must be an object with \"code\" (and \"message\", \"data\")");
            integer_member(error->at("code"), "error.code");
            if (auto* message = error->if_contains("message"); message && !message->is_string())
                throw ControllerError("\"error.message\" must be a text");
            step.error = *error;
            ++kinds;
        } else if (key == "httpStatus") {
            const auto status = integer_member(member, key);
            if (status < 100 || status > 599) throw ControllerError("\"httpStatus\" must be 100 to 599");
            step.http_status = static_cast<unsigned>(status);
        } else if (key == "body") {
            if (!member.is_string()) throw ControllerError("\"body\" must be a text");
            step.body = std::string(member.get_string());
        } else if (key == "delayMs") {
            const auto delay = integer_member(member, key);
            if (delay < 0) throw ControllerError("\"delayMs\" must not be negative");
            step.delay = std::chrono::milliseconds(delay);
        } else if (key == "bytePauseMs") {
            const auto pause = integer_member(member, key);
            if (pause < 0) throw ControllerError("\"bytePauseMs\" must not be negative");
            step.byte_pause = std::chrono::milliseconds(pause);
        } else if (key == "count") {
            step.remaining = integer_member(member, key);
            if (step.remaining == 0) throw ControllerError("\"count\" must not be 0");
        } else if (key == "drop" || key == "hang") {
            if (member != json::value(true)) throw ControllerError("\"" + std::string(key) + "\" must be true");
            (key == "drop" ? step.drop : step.hang) = true;
            ++kinds;
        } else {
            throw ControllerError("unknown step member \"" + std::string(key) + "\"");
        }
    }
    if (step.http_status || step.body) ++kinds;
    if (kinds > 1)
        throw ControllerError("a step is one of \"answer\", \"error\", \"httpStatus\"/\"body\", \"drop\", \"hang\"");
    if (kinds == 0) {
        auto delay = step.delay;
        auto byte_pause = step.byte_pause;
        auto remaining = step.remaining;
        auto source = std::move(step.source);
        step = default_step();
        step.delay = delay;
        step.byte_pause = byte_pause;
        step.remaining = remaining;
        step.source = std::move(source);
    }
    return step;
}

// `member` is "result" or "error". The object keeps insertion order, so the id comes last in the
// text.
std::string rpc_body(const json::value& id, std::string_view member, json::value content) {
    json::object answer;
    answer["jsonrpc"] = "2.0";
    answer[member] = std::move(content);
    answer["id"] = id;
    return json::serialize(answer);
}

json::object rpc_error(std::int64_t code, std::string_view message) {
    return {{"code", code}, {"message", message}};
}

// UTC wall-clock time with milliseconds, e.g. "2024-12-24T08:30:00.125Z".
std::string time_text(std::chrono::system_clock::time_point when) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    // For the time above, 1735029000125 ms splits into 1735029000 seconds for the date and a
    // remainder of 125 for the milliseconds.
    const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(since_epoch.count() % 1000));
    return std::string(text) + millis;
}

}  // namespace

// One simulated controller: answers sync calls from its script and records them.
class ControllerEndpoint : public RequestHandler {
public:
    ControllerEndpoint(Controllers& owner, std::string password, std::string access_point_id)
        : owner(&owner), password(std::move(password)), access_point_id(std::move(access_point_id)) {}

    HttpResponse handle(const HttpRequest& request) override;
    Step take_step();

    Controllers* owner;  // null once the controller is removed
    // Filled in by Controllers::add once the server runs, because the port is not known earlier.
    std::string host;
    std::string password;
    std::string access_point_id;
    std::deque<Step> queue;
    // Used whenever the queue is empty and never used up; a "count" in it has no effect.
    Step fallback = default_step();
};

// Returns a copy, taken before the count changes, so the queue may drop the step at once. A count
// of 2 goes to 1 on the first call and is removed on the second. A negative count stays in front
// and holds back the steps behind it until the queue is cleared.
Step ControllerEndpoint::take_step() {
    if (queue.empty()) return fallback;
    Step step = queue.front();
    if (queue.front().remaining > 0 && --queue.front().remaining == 0) queue.pop_front();
    return step;
}

HttpResponse ControllerEndpoint::handle(const HttpRequest& request) {
    if (!owner) return text_response(503, "controller removed\n");
    if (request.path() != sync_path) return text_response(404, "not found\n");
    if (request.method != "POST") {
        auto response = text_response(405, "POST only\n");
        response.headers.emplace_back("Allow", "POST");
        return response;
    }

    const auto credentials = request.basic_credentials();
    const bool authorized = credentials && credentials->first == controller_user && credentials->second == password;
    // The request and its record share one arena, so the parameters move into the record.
    const json::storage_ptr storage = json::make_shared_resource<json::monotonic_resource>();
    json::object record(storage);
    record["seq"] = ++owner->_sequence;
    record["host"] = host;
    record["time"] = time_text(std::chrono::system_clock::now());
    record["monotonicMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
    record["connection"] = request.connection;
    // Only the user name is kept: passwords stay out of every record.
    record["user"] = credentials ? json::value(json::string(credentials->first)) : json::value(nullptr);
    record["authorized"] = authorized;
    record["method"] = nullptr;
    record["id"] = nullptr;
    record["params"] = nullptr;
    // The request as it came, byte for byte: what the parse of "params" may
    // not show (a number's spelling, escapes).
    record["body"] = json::string(request.body, storage);
    json::object headers(storage);
    for (const auto& [name, value] : request.headers)
        if (strcasecmp(name.c_str(), "Authorization") != 0) headers[name] = value;
    record["headers"] = std::move(headers);
    auto keep = [&](json::value answered) {
        record["answered"] = std::move(answered);
        owner->_syncs.push_back(std::move(record));
    };

    if (!authorized) {
        keep(json::object{{"httpStatus", 401}});
        auto response = text_response(401, "authentication required\n");
        response.close = true;
        response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"controller\"");
        return response;
    }

    // One connection per call: a client never finds a kept-alive connection
    // closed under it, so a dropped connection always reaches it as a failure
    // (libcurl silently resends a request when a reused connection dies).
    HttpResponse response;
    response.close = true;
    auto refuse = [&](const json::value& id, std::int64_t code, std::string_view message) {
        auto error = rpc_error(code, message);
        response.body = rpc_body(id, "error", error);
        keep(json::object{{"error", std::move(error)}});
        return response;
    };
    boost::system::error_code parse_failure;
    auto message = json::parse(request.body, parse_failure, storage);
    if (parse_failure) return refuse(nullptr, -32700, "Parse error");
    auto* call = message.if_object();
    const json::value* method = call ? call->if_contains("method") : nullptr;
    const json::value* version = call ? call->if_contains("jsonrpc") : nullptr;
    if (!method || !method->is_string() || !version || *version != "2.0")
        return refuse(nullptr, -32600, "Invalid Request");
    const json::value* id = call->if_contains("id");
    record["method"] = *method;
    record["id"] = id ? *id : json::value(nullptr);
    if (auto* params = call->if_contains("params")) {
        without_unbounded_numbers(*params);
        record["params"] = std::move(*params);
    }
    if (method->get_string() != sync_method) return refuse(record["id"], -32601, "Method not found");
    if (!id) {
        // A notification is never answered.
        keep(json::object{{"httpStatus", 204}});
        response.status = 204;
        return response;
    }
    if (!record["params"].is_object()) return refuse(*id, -32602, "Invalid params: named parameters expected");

    Step step = take_step();
    keep(step.source);
    response.delay = step.delay;
    response.pause_per_byte = step.byte_pause;
    response.hang = step.hang;
    response.drop = step.drop;
    if (step.http_status || step.body) {
        response.status = step.http_status ? step.http_status : 200;
        response.body = step.body.value_or("");
    } else if (step.error) {
        response.body = rpc_body(*id, "error", *step.error);
    } else {
        response.body = rpc_body(*id, "result", step.answer.value_or(nullptr));
    }
    return response;
}

Controllers::Controllers(boost::asio::io_context& io, std::optional<TlsFiles> tls,
                         std::optional<std::string> default_password, std::string bind)
    : _io(io), _tls(std::move(tls)), _default_password(std::move(default_password)), _bind(std::move(bind)) {}

Controllers::~Controllers() {
    // An endpoint can be kept alive by a pending stop callback; without an owner it answers 503
    // and does not touch the destroyed lists.
    for (auto& [host, entry] : _entries) entry.endpoint->owner = nullptr;
}

// Starts a controller and returns its "address:port", the key for the other methods. Everything
// that can be wrong with the arguments is checked before the server starts, so a bad script leaves
// nothing listening.
std::string Controllers::add(std::optional<std::string> password, const json::value& script,
                             const json::value& fallback, std::string access_point_id) {
    if (!_tls) throw ControllerError("no certificates for controllers: start vantic-sim with --certs DIR");
    // An empty password counts as not given, and an empty default does not help either.
    if (!password || password->empty()) password = _default_password;
    if (!password || password->empty())
        throw ControllerError("no controller password: give one or start vantic-sim with --controller-password");
    auto endpoint = std::make_shared<ControllerEndpoint>(*this, std::move(*password), std::move(access_point_id));
    if (!script.is_null()) {
        if (!script.is_array()) throw ControllerError("a script must be an array of steps");
        for (const auto& step : script.get_array()) endpoint->queue.push_back(parse_step(step));
    }
    if (!fallback.is_null()) endpoint->fallback = parse_step(fallback);
    ServerOptions options;
    options.bind = _bind;
    // Port 0 lets the system pick a free port, which can be read back only after start().
    options.port = 0;
    options.tls = _tls;
    auto server = std::make_unique<HttpServer>(_io, options, *endpoint);
    server->start();
    endpoint->host = _bind + ":" + std::to_string(server->port());
    // Copied because the next statement moves the endpoint away while the name is still needed.
    const auto host = endpoint->host;
    _entries[host] = Entry{std::move(endpoint), std::move(server)};
    return host;
}

Controllers::Entry& Controllers::find(std::string_view host) {
    auto it = _entries.find(host);
    if (it == _entries.end()) throw ControllerError("no controller at " + std::string(host));
    return it->second;
}

bool Controllers::remove(std::string_view host) {
    auto it = _entries.find(host);
    if (it == _entries.end()) return false;
    auto endpoint = it->second.endpoint;
    // Requests on connections that are still open get a 503 from now on. Records already made stay
    // in the list.
    endpoint->owner = nullptr;
    // The endpoint must outlive the connections the server still winds down.
    it->second.server->stop([endpoint] {});
    _entries.erase(it);
    return true;
}

// Replaces or extends the queue. All steps and the fallback are parsed before anything changes, so
// a faulty one throws and leaves the old script in force. An empty array without `append` just
// clears the queue; a missing or null fallback keeps the present one.
void Controllers::set_script(std::string_view host, const json::value& steps, bool append,
                             const json::value* fallback) {
    auto& endpoint = *find(host).endpoint;
    if (!steps.is_array()) throw ControllerError("a script must be an array of steps");
    std::deque<Step> parsed;
    for (const auto& step : steps.get_array()) parsed.push_back(parse_step(step));
    std::optional<Step> new_fallback;
    if (fallback && !fallback->is_null()) new_fallback = parse_step(*fallback);
    if (!append) endpoint.queue.clear();
    endpoint.queue.insert(endpoint.queue.end(), parsed.begin(), parsed.end());
    if (new_fallback) endpoint.fallback = std::move(*new_fallback);
}

void Controllers::set_password(std::string_view host, std::string password) {
    if (password.empty()) throw ControllerError("a controller password must not be empty");
    // Takes effect with the next request, as each one is compared with the password stored at that
    // time.
    find(host).endpoint->password = std::move(password);
}

json::array Controllers::syncs(std::optional<std::string_view> host, bool brief) const {
    json::array selected;
    for (const auto& record : _syncs) {
        if (host && record.at("host").get_string() != *host) continue;
        if (!brief) {
            selected.push_back(record);
            continue;
        }
        json::object summary;
        for (const auto& [key, value] : record.as_object()) {
            if (key != "params" && key != "headers" && key != "body") summary.emplace(key, value);
        }
        selected.push_back(std::move(summary));
    }
    return selected;
}

json::array Controllers::list() const {
    json::array controllers;
    for (const auto& [host, entry] : _entries) {
        json::object item;
        item["host"] = host;
        item["accessPointId"] = entry.endpoint->access_point_id.empty()
                                    ? json::value(nullptr)
                                    : json::value(json::string(entry.endpoint->access_point_id));
        // Counts steps, not calls: one step with a count of 5 adds 1.
        item["queued"] = entry.endpoint->queue.size();
        controllers.push_back(std::move(item));
    }
    return controllers;
}

// Drops the records and queued steps only. Controllers, passwords and fallbacks stay, and the
// sequence numbers carry on.
void Controllers::clear() {
    _syncs.clear();
    for (auto& [host, entry] : _entries) entry.endpoint->queue.clear();
}

void Controllers::stop(std::function<void()> stopped) {
    // Set to the full number before the first stop() call, so the count cannot reach 0 until every
    // server has reported. With three servers it goes 3, 2, 1, 0, and the last callback runs
    // `stopped`.
    auto remaining = std::make_shared<std::size_t>(_entries.size());
    auto done = std::make_shared<std::function<void()>>(std::move(stopped));
    // Without servers no callback would ever come, so `stopped` is called right here.
    if (*remaining == 0) {
        (*done)();
        return;
    }
    for (auto& [host, entry] : _entries) {
        // Holding the endpoint in the callback keeps it alive until its server has finished with
        // it.
        entry.server->stop([remaining, done, endpoint = entry.endpoint] {
            if (--*remaining == 0) (*done)();
        });
    }
}

}  // namespace vantic_sim
