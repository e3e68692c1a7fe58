/*
 * Answers JSON-RPC calls posted to /rpc from a simulated site and keeps a record of the WebSocket
 * channels opened on /ws. The constructor fills a table from method name to lambda; handle()
 * authenticates, logs the call, applies an injected fault if one matches, runs the table entry and
 * turns its exceptions into error answers. Site changes that report changed models end in
 * announce(), which notifies the open channels. Methods starting with "sim." steer and inspect the
 * simulation and bypass both call log and faults. Adding controllers needs set_controllers() to
 * have been called before.
 */
#include "vantic-sim/simulator.hpp"

#include "vantic-sim/controllers.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <array>
#include <strings.h>

namespace json = boost::json;

namespace vantic_sim {

namespace {

// These four codes are fixed by JSON-RPC 2.0, and clients tell failures apart by them, so the
// numbers must stay as they are.
constexpr std::int64_t parse_error = -32700;
constexpr std::int64_t invalid_request = -32600;
constexpr std::int64_t method_not_found = -32601;
constexpr std::int64_t invalid_params = -32602;

// A JSON-RPC error answer raised by an operation.
struct RpcFailure {
    // The struct has no std::exception base, so a handler for std::exception does not catch it.
    // Code that calls an operation outside handle() must catch it by name, as
    // serve_site_controllers() does.
    std::int64_t code;
    std::string message;
};

std::string hex(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up do not turn into negative indexes.
    // The byte 0x1f gives c >> 4 = 1 and c & 15 = 15, hence "1f".
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Positional parameters of a call, with checked access. An empty object counts
// as no parameters (that is how a call without parameters arrives).
class Args {
public:
    // Null counts as no parameters too, which covers a call whose "params" is missing, since
    // handle() passes a null value then. A filled object is refused because the operations address
    // their parameters by position.
    explicit Args(const json::value& params) {
        if (params.is_array())
            _items = &params.get_array();
        else if (params.is_object() && !params.get_object().empty())
            throw RpcFailure{invalid_params, "positional parameters expected"};
    }
    std::size_t size() const { return _items ? _items->size() : 0; }
    // Gives a null pointer past the end instead of throwing, so optional parameters can be probed.
    // A JSON null that was sent is returned as a value, and callers have to test for it
    // separately.
    const json::value* at(std::size_t i) const { return i < size() ? &(*_items)[i] : nullptr; }
    // Indexes start at 0 while messages count from 1: required(1, "value") on a call with one
    // parameter fails with "missing parameter 2 (value)".
    const json::value& required(std::size_t i, std::string_view what) const {
        if (auto* value = at(i)) return *value;
        throw RpcFailure{invalid_params, "missing parameter " + std::to_string(i + 1) + " (" + std::string(what) + ")"};
    }
    std::string string(std::size_t i, std::string_view what) const {
        const auto& value = required(i, what);
        if (!value.is_string()) throw RpcFailure{invalid_params, std::string(what) + " must be a string"};
        return std::string(value.get_string());
    }
    // The SiteError raised by id_text() is replaced by a message that names the parameter. A
    // missing parameter raises RpcFailure inside the same try block and passes through unchanged.
    std::string id(std::size_t i, std::string_view what) const {
        try {
            return id_text(required(i, what));
        } catch (const SiteError&) {
            throw RpcFailure{invalid_params, std::string(what) + " must be a string or an integer"};
        }
    }
    const json::object& object(std::size_t i, std::string_view what) const {
        const auto& value = required(i, what);
        if (!value.is_object()) throw RpcFailure{invalid_params, std::string(what) + " must be an object"};
        return value.get_object();
    }
    // Missing and null both give the fallback. A number written with a fraction or exponent, such
    // as 3.0, is parsed as a double and refused.
    std::int64_t integer(std::size_t i, std::string_view what, std::int64_t fallback) const {
        auto* value = at(i);
        if (!value || value->is_null()) return fallback;
        if (value->is_int64()) return value->get_int64();
        if (value->is_uint64()) return static_cast<std::int64_t>(value->get_uint64());
        throw RpcFailure{invalid_params, std::string(what) + " must be an integer"};
    }
    // Accepts JSON booleans alone, so 0 and 1 are refused. Missing and null give the fallback,
    // which lets each operation choose what a bare call means.
    bool flag(std::size_t i, bool fallback) const {
        auto* value = at(i);
        if (!value || value->is_null()) return fallback;
        if (!value->is_bool()) throw RpcFailure{invalid_params, "parameter " + std::to_string(i + 1) + " must be a boolean"};
        return value->get_bool();
    }

private:
    // Points into the caller's params and copies nothing. References returned by required() and
    // object() therefore stay valid after the Args is gone, but not after params is.
    const json::array* _items = nullptr;
};

// Checks the type and hands the same reference back, so the call can be wrapped around an
// argument. The result lives no longer than the value passed in.
const json::value& integer_code(const json::value& value, std::string_view what) {
    if (!value.is_int64() && !value.is_uint64()) throw RpcFailure{invalid_params, std::string(what) + " must be an integer"};
    return value;
}

// Boost.JSON keeps members in insertion order and writes no spaces, so the text holds the member
// right after "jsonrpc" and before the id. The replacement of a null result in handle() depends on
// exactly this form.
std::string rpc_body(const json::value& id, const char* member, json::value content) {
    json::object answer;
    answer["jsonrpc"] = "2.0";
    answer[member] = std::move(content);
    answer["id"] = id;
    return json::serialize(answer);
}

std::string error_body(const json::value& id, std::int64_t code, std::string_view message,
                       const std::optional<json::value>& data = std::nullopt) {
    json::object error;
    error["code"] = code;
    error["message"] = message;
    // An absent data leaves the member out, whereas a JSON null given as data is sent as
    // "data":null.
    if (data) error["data"] = *data;
    return rpc_body(id, "error", std::move(error));
}

HttpResponse unauthorized() {
    auto response = text_response(401, "authentication required\n");
    // A 401 answer has to carry a challenge; clients that send credentials only when asked wait
    // for this header.
    response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Vantic\"");
    return response;
}

// Turns the headers into a JSON object for the log. An object holds a name once, so when the same
// name is repeated the last value wins.
json::object header_object(const HttpRequest& request) {
    json::object headers;
    for (const auto& [name, value] : request.headers) {
        // The password stays out of every log; the user is reported on its own.
        if (strcasecmp(name.c_str(), "Authorization") == 0) continue;
        headers[name] = value;
    }
    return headers;
}

// An absent header and an empty one both become null in the log.
json::value header_or_null(const HttpRequest& request, std::string_view name) {
    auto value = request.header(name);
    if (value.empty()) return nullptr;
    return json::string(value);
}

}  // namespace

// The operations capture this, so a copied or moved Simulator would carry a table that still acts
// on the first object.
Simulator::Simulator(Site site, Credentials credentials)
    : _site(std::move(site)), _credentials(std::move(credentials)) {
    add_vantic_operations();
    add_control_operations();
    add_controller_operations();
}

// Returns the user name on success. Missing credentials, a wrong user and a wrong password all
// give nullopt, so the caller cannot tell them apart.
std::optional<std::string> Simulator::authenticate(const HttpRequest& request) const {
    auto credentials = request.basic_credentials();
    if (!credentials || credentials->first != _credentials.user || credentials->second != _credentials.password)
        return std::nullopt;
    return _credentials.user;
}

HttpResponse Simulator::handle(const HttpRequest& request) {
    if (request.path() != "/rpc") return text_response(404, "not found\n");
    if (request.method != "POST") {
        auto response = text_response(405, "POST only\n");
        response.headers.emplace_back("Allow", "POST");
        return response;
    }
    // Worked out here but acted on after logging, so refused calls show up in sim.calls with
    // "authorized" false.
    const auto user = authenticate(request);

    boost::system::error_code parse_failure;
    // The pointers call, method_value and params reach into this value, so it has to live until
    // the end of the function.
    const auto message = json::parse(request.body, parse_failure);
    const json::object* call = !parse_failure && message.is_object() ? &message.get_object() : nullptr;
    const json::value* method_value = call ? call->if_contains("method") : nullptr;
    // A missing method and one that is not a string both become empty text, which the validity
    // check below rejects. The log still gets the raw value.
    const std::string method = method_value && method_value->is_string() ? std::string(method_value->get_string()) : "";
    // Stands in for absent params, so the params pointer is never null and can be dereferenced
    // without a check.
    const json::value no_value;
    const json::value* params = call && call->contains("params") ? &call->at("params") : &no_value;
    const json::value id = call && call->contains("id") ? call->at("id") : json::value();
    // A missing id makes a notification, a null id does not: {"method":"x","id":null} is answered,
    // {"method":"x"} is not.
    const bool notification = call && !call->contains("id");

    // The control interface's own calls stay out of the log it reports.
    if (!method.starts_with("sim.")) {
        json::object entry;
        // sim.clear empties the log but leaves this counter alone, so numbers keep rising and are
        // not reused after a clear.
        entry["seq"] = ++_call_sequence;
        entry["connection"] = request.connection;
        entry["method"] = method_value ? *method_value : json::value();
        entry["params"] = *params;
        entry["id"] = call && call->contains("id") ? id : json::value();
        entry["notification"] = notification;
        entry["user"] = user ? json::value(json::string(*user)) : json::value();
        entry["authorized"] = user.has_value();
        entry["origin"] = header_or_null(request, "Origin");
        entry["headers"] = header_object(request);
        _calls.push_back(std::move(entry));
    }

    // Comes before the JSON checks, so a client without valid credentials gets 401 even for a
    // malformed body.
    if (!user) return unauthorized();
    HttpResponse response;
    if (parse_failure) {
        response.body = error_body(nullptr, parse_error, "Parse error");
        return response;
    }
    // Null params are let through because that is also what a call without params looks like here.
    // A bare number, text or boolean as params is refused. The id is echoed whenever the body was
    // an object.
    if (!call || method.empty() || !(params->is_null() || params->is_array() || params->is_object())) {
        response.body = error_body(call ? id : json::value(), invalid_request, "Invalid Request");
        return response;
    }

    // Control calls skip the faults, so a "*" fault cannot block the sim.fail or sim.clear that
    // removes it.
    if (!method.starts_with("sim.")) {
        if (auto fault = take_fault(method, *params)) {
            // Delay and pause are set first and so apply to each kind of fault below. After them
            // the first match wins, in the order hang, raw HTTP, error code, result, result text.
            response.delay = fault->delay;
            response.pause_per_byte = fault->byte_pause;
            if (fault->hang) {
                response.hang = true;
                return response;
            }
            if (fault->http_status || fault->body) {
                // Either value may be given alone: a status of 503 without a body sends 503 with
                // empty text, and a body without a status goes out with 200.
                response.status = fault->http_status ? fault->http_status : 200;
                response.body = fault->body.value_or("");
                response.content_type = "text/plain";
                return response;
            }
            if (fault->code) {
                response.body = error_body(id, *fault->code, fault->message, fault->data);
                return response;
            }
            if (fault->result) {
                response.body = rpc_body(id, "result", *fault->result);
                return response;
            }
            if (fault->result_text) {
                // The stored text is spliced in unparsed, so its spacing and number spelling reach
                // the client as written. The search finds the placeholder because rpc_body() has
                // just written it, ahead of the id.
                response.body = rpc_body(id, "result", nullptr);
                const std::string placeholder = "\"result\":null";
                response.body.replace(response.body.find(placeholder), placeholder.size(), "\"result\":" + *fault->result_text);
                return response;
            }
            // A delay or a pause alone: the call is served normally, late or slowly.
        }
    }

    auto operation = _operations.find(method);
    // Cleared before each operation so that a callback left from an earlier call cannot run again;
    // a moved-from std::function has no defined content.
    _after_send = nullptr;
    json::value result;
    try {
        if (operation == _operations.end()) throw RpcFailure{method_not_found, "Method not found"};
        result = operation->second(*params);
    } catch (const RpcFailure& failure) {
        // A filled body marks failure from here on: the success answer further down is built just
        // when the body is still empty.
        response.body = error_body(id, failure.code, failure.message);
    } catch (const SiteError& failure) {
        response.body = error_body(id, invalid_params, failure.what());
    } catch (const ControllerError& failure) {
        response.body = error_body(id, invalid_params, failure.what());
    }
    // Attached before the notification branch, so sim.quit sent without an id still shuts the
    // program down.
    response.after_send = std::move(_after_send);
    if (notification) {
        // A notification is never answered, not even with an error.
        response.status = 204;
        response.body.clear();
        return response;
    }
    if (response.body.empty()) response.body = rpc_body(id, "result", std::move(result));
    return response;
}

// Searches in the order the faults were added, and the first match wins. Two faults with count 1
// for the same method therefore hit the first and the second call in turn.
std::optional<Simulator::Fault> Simulator::take_fault(const std::string& method, const json::value& params) {
    for (auto it = _faults.begin(); it != _faults.end(); ++it) {
        if (it->method != method && it->method != "*") continue;
        // A fault bound to a first parameter matches just calls whose params are a list starting
        // with that text. Other calls pass by without using up its count.
        if (it->first_param) {
            const json::array* list = params.if_array();
            if (!list || list->empty() || !(*list)[0].is_string() || (*list)[0].get_string() != *it->first_param) continue;
        }
        // Copied first because erase() below destroys the element and invalidates the iterator.
        Fault fault = *it;
        // A count of 2 goes to 1 on the first match and to 0 on the second, when the fault is
        // removed. A negative count is not decremented, so that fault stays until it is cleared.
        if (it->remaining > 0 && --it->remaining == 0) _faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

// Accepts two forms: an object with named members, or the list method, code, message, count. In
// the named form, members that are left out keep the defaults of Fault.
Simulator::Fault Simulator::parse_fault(const json::value& params) const {
    Fault fault;
    if (params.is_object() && !params.get_object().empty()) {
        const auto& named = params.get_object();
        auto* method = named.if_contains("method");
        if (!method || !method->is_string()) throw RpcFailure{invalid_params, "\"method\" must be a string"};
        fault.method = method->get_string();
        if (auto* count = named.if_contains("count")) fault.remaining = static_cast<int>(integer_code(*count, "count").to_number<std::int64_t>());
        if (auto* code = named.if_contains("code")) fault.code = integer_code(*code, "code").to_number<std::int64_t>();
        // Text and boolean members of a wrong type are passed over here, while integer members of
        // a wrong type are refused with an error.
        if (auto* text = named.if_contains("message"); text && text->is_string()) fault.message = text->get_string();
        if (auto* data = named.if_contains("data")) fault.data = *data;
        if (auto* status = named.if_contains("httpStatus"))
            fault.http_status = static_cast<unsigned>(integer_code(*status, "httpStatus").to_number<std::int64_t>());
        if (auto* body = named.if_contains("body"); body && body->is_string()) fault.body = std::string(body->get_string());
        // A null given as "result" still counts as set, so the call is answered with a null
        // result.
        if (auto* result = named.if_contains("result")) fault.result = *result;
        if (auto* text = named.if_contains("resultText"); text && text->is_string()) {
            // The parse is a check alone and its value is dropped. The text itself is kept so that
            // it can be sent exactly as written.
            boost::system::error_code ec;
            json::parse(text->get_string(), ec);
            if (ec) throw RpcFailure{invalid_params, "\"resultText\" must be JSON text"};
            fault.result_text = std::string(text->get_string());
        }
        // Compared by take_fault() with the first positional parameter, which is the model name
        // for Vantic.getModel and Vantic.setModel.
        if (auto* first = named.if_contains("model"); first && first->is_string()) fault.first_param = std::string(first->get_string());
        if (auto* delay = named.if_contains("delayMs"))
            fault.delay = std::chrono::milliseconds(integer_code(*delay, "delayMs").to_number<std::int64_t>());
        if (auto* pause = named.if_contains("bytePauseMs"))
            fault.byte_pause = std::chrono::milliseconds(integer_code(*pause, "bytePauseMs").to_number<std::int64_t>());
        if (auto* hang = named.if_contains("hang"); hang && hang->is_bool()) fault.hang = hang->get_bool();
        return fault;
    }
    // An empty object also lands here and fails with "missing parameter 1 (method)". The list
    // ["Vantic.getModel"] alone yields code -32000 for one call.
    Args args(params);
    fault.method = args.string(0, "method");
    fault.code = args.integer(1, "code", -32000);
    if (auto* text = args.at(2); text && text->is_string()) fault.message = text->get_string();
    fault.remaining = static_cast<int>(args.integer(3, "count", 1));
    return fault;
}

// Runs the action on each open channel and returns how many there were, which the operations pass
// on as their result. The count says that the action was called, not that the client received
// anything. on_close() keeps the map entry, so a close reported during the loop does not
// invalidate it.
std::size_t Simulator::broadcast(const std::function<void(WebSocketChannel&)>& action) {
    std::size_t reached = 0;
    for (auto& [id, channel] : _channels) {
        if (!channel.link || !channel.link->is_open()) continue;
        action(*channel.link);
        ++reached;
    }
    return reached;
}

// A null pointer leaves "params" out of the message. The text is serialized once and shared by all
// channels, and it has no id, so no answer is expected.
std::size_t Simulator::send_notify(const json::value* params) {
    json::object message;
    message["method"] = "notify";
    if (params) message["params"] = *params;
    message["jsonrpc"] = "2.0";
    const auto text = json::serialize(message);
    return broadcast([&](WebSocketChannel& channel) { channel.send_text(text); });
}

// Sends a separate message per model, with the model name as the single parameter:
// {"method":"notify","params":["AccessPoints"],"jsonrpc":"2.0"}.
void Simulator::announce(const std::vector<std::string>& models) {
    for (const auto& model : models) {
        const json::value params = json::array{json::string(model)};
        send_notify(&params);
    }
}

// The site is already changed when this runs, so a client that reads again on the notification
// sees the new data. The notification is handed to the channels before the answer to the writing
// call is returned.
json::value Simulator::write(const WriteOutcome& outcome) {
    announce(outcome.changed_models);
    return outcome.result;
}

void Simulator::add_vantic_operations() {
    auto& ops = _operations;
    ops["Vantic.getModel"] = [this](const json::value& params) -> json::value {
        Args args(params);
        auto model = args.string(0, "model");
        // Both checks for this model return the same value. The one further down serves calls with
        // more parameters, whose filter and columns are validated first and then ignored.
        if (model == "CustomProperties" && args.size() == 1) return _site.custom_properties();
        // A null or missing filter stays an empty object, and null or missing columns an empty
        // list, so all these forms reach get_model() alike.
        json::object filter;
        if (auto* value = args.at(1); value && !value->is_null()) filter = args.object(1, "filter");
        std::vector<std::string> columns;
        if (auto* value = args.at(2); value && !value->is_null()) {
            if (!value->is_array()) throw RpcFailure{invalid_params, "columns must be an array of names"};
            for (const auto& column : value->get_array()) {
                if (!column.is_string()) throw RpcFailure{invalid_params, "columns must be an array of names"};
                columns.emplace_back(column.get_string());
            }
        }
        if (model == "CustomProperties") return _site.custom_properties();
        return _site.get_model(model, filter, columns);
    };
    ops["Vantic.setModel"] = [this](const json::value& params) -> json::value {
        Args args(params);
        return write(_site.set_model(args.string(0, "model"), args.object(1, "fields")));
    };
    const std::array<std::pair<const char*, PropertyOwner>, 3> owners = {{
        {"User", PropertyOwner::user},
        {"AccessPoint", PropertyOwner::access_point},
        {"AuthorizationPoint", PropertyOwner::auth_point},
    }};
    for (const auto& [name, owner] : owners) {
        // The owner is copied into the lambda because the loop variable is gone by the time the
        // operation runs. The first round registers "Vantic.setUserProperty".
        ops[std::string("Vantic.set") + name + "Property"] = [this, owner = owner](const json::value& params) {
            Args args(params);
            return write(_site.set_property(owner, args.string(0, "path"), args.required(1, "value"),
                                            args.id(2, "object id")));
        };
        ops[std::string("Vantic.get") + name + "Property"] = [this, owner = owner](const json::value& params) {
            Args args(params);
            // The id comes second here but third in the setter. Without one, the property is asked
            // for object "0", the same id add_controller() uses to test whether a property is
            // defined.
            return _site.get_property(owner, args.string(0, "path"), args.size() > 1 ? args.id(1, "object id") : "0");
        };
    }
    ops["Vantic.getMapping"] = [this](const json::value& params) {
        return _site.mapping(Args(params).string(0, "mapping name"));
    };
    ops["Vantic.getSystemProperty"] = [this](const json::value& params) {
        return _site.system_property(Args(params).string(0, "property name"));
    };
    ops["Vantic.getSystemInfo"] = [this](const json::value& params) -> json::value {
        // Built just for its check: the constructor throws when named parameters are sent.
        Args args(params);
        return _site.system_info();
    };
    ops["Vantic.logEvent"] = [this](const json::value& params) -> json::value {
        Args args(params);
        // The six parameters are checked before log_event() is called, so a faulty call leaves no
        // event behind.
        const auto& message = args.required(0, "message");
        auto text = args.string(1, "parameters (JSON text)");
        const auto& level = integer_code(args.required(2, "level"), "level");
        const auto& source = integer_code(args.required(3, "source"), "source");
        auto source_id = args.id(4, "source id");
        const auto& flags = integer_code(args.required(5, "flags"), "flags");
        _site.log_event(message, text, level, source, json::string(source_id), flags);
        return true;
    };
}

// Registers the methods with which a test drives the simulation. Those that go through broadcast()
// answer with the number of channels reached, so 0 tells the caller that no client was connected.
void Simulator::add_control_operations() {
    auto& ops = _operations;
    ops["sim.notify"] = [this](const json::value& params) -> json::value {
        Args args(params);
        // Leaving the parameter out is an error, while an explicit null asks for a notification
        // without params.
        const auto& notify_params = args.required(0, "notify params (or null for none)");
        return send_notify(notify_params.is_null() ? nullptr : &notify_params);
    };
    ops["sim.send"] = [this](const json::value& params) -> json::value {
        Args args(params);
        auto data = args.string(0, "frame text");
        const bool binary = args.flag(1, false);
        return broadcast([&](WebSocketChannel& channel) {
            binary ? channel.send_binary(data) : channel.send_text(data);
        });
    };
    ops["sim.ping"] = [this](const json::value& params) -> json::value {
        Args args(params);
        std::string payload = args.at(0) && args.at(0)->is_string() ? std::string(args.at(0)->get_string()) : "";
        return broadcast([&](WebSocketChannel& channel) { channel.ping(payload); });
    };
    ops["sim.hostAddressChanged"] = [this](const json::value& params) -> json::value {
        Args args(params);
        const json::value notify_params = json::array{
            "ExtensionManager", json::object{{"event", "hostAddressChanged"}, {"hostAddress", args.string(0, "address")}}};
        return send_notify(&notify_params);
    };
    ops["sim.aboutToQuit"] = [this](const json::value&) -> json::value {
        const json::value notify_params = json::array{"ExtensionManager", json::object{{"event", "aboutToQuit"}}};
        return send_notify(&notify_params);
    };
    ops["sim.close"] = [this](const json::value& params) -> json::value {
        Args args(params);
        // 1000 is the WebSocket code for a normal closure.
        const auto code = static_cast<std::uint16_t>(args.integer(0, "close code", 1000));
        std::string reason = args.at(1) && args.at(1)->is_string() ? std::string(args.at(1)->get_string()) : "";
        return broadcast([&](WebSocketChannel& channel) { channel.close(code, reason); });
    };
    ops["sim.drop"] = [this](const json::value& params) -> json::value {
        const bool reset = Args(params).flag(0, false);
        return broadcast([&](WebSocketChannel& channel) { channel.drop(reset); });
    };
    ops["sim.hangHandshake"] = [this](const json::value& params) -> json::value {
        // A call without parameters switches hanging on, and false switches it off.
        // check_upgrade() reads the flag for each new handshake, so channels already open are not
        // affected.
        _hang_handshake = Args(params).flag(0, true);
        return _hang_handshake;
    };
    ops["sim.fail"] = [this](const json::value& params) -> json::value {
        auto fault = parse_fault(params);
        // A count of 0 means removal: the faults with exactly this method name are erased and
        // their number is returned. "*" removes wildcard faults here, not the faults of named
        // methods.
        if (fault.remaining == 0) {
            auto before = _faults.size();
            std::erase_if(_faults, [&](const Fault& f) { return f.method == fault.method; });
            return before - _faults.size();
        }
        _faults.push_back(std::move(fault));
        return true;
    };
    ops["sim.calls"] = [this](const json::value& params) -> json::value {
        Args args(params);
        // Null and no parameter both return the whole log; otherwise entries are picked by exact
        // method name.
        if (!args.at(0) || args.at(0)->is_null()) return _calls;
        auto method = args.string(0, "method");
        json::array selected;
        for (const auto& call : _calls)
            if (call.at("method") == json::value(json::string(method))) selected.push_back(call);
        return selected;
    };
    ops["sim.frames"] = [this](const json::value& params) -> json::value {
        Args args(params);
        json::array channels;
        std::optional<std::int64_t> only;
        if (args.at(0) && !args.at(0)->is_null()) only = args.integer(0, "channel", 0);
        for (const auto& [id, channel] : _channels)
            if (!only || static_cast<std::int64_t>(id) == *only) channels.push_back(channel.record);
        return channels;
    };
    ops["sim.events"] = [this](const json::value&) -> json::value { return _site.events(); };
    ops["sim.clear"] = [this](const json::value&) -> json::value {
        if (_controllers) _controllers->clear();
        _calls.clear();
        _faults.clear();
        _site.clear_events();
        // Records of closed channels are dropped, while open channels keep theirs with an empty
        // frame list. Site data, the hang flag and the call numbering are left as they are.
        std::erase_if(_channels, [](const auto& entry) { return !entry.second.link; });
        for (auto& [id, channel] : _channels) channel.record["frames"] = json::array();
        return true;
    };
    ops["sim.getSite"] = [this](const json::value&) -> json::value { return _site.to_json(); };
    ops["sim.setSite"] = [this](const json::value& params) -> json::value {
        Args args(params);
        // The document is converted before anything is touched, so a SiteError leaves the running
        // site as it was. The comparison must come before the move below, while both sites still
        // exist.
        auto site = Site::from_json(args.required(0, "site document"));
        auto changed = _site.changed_models(site);
        // The event log belongs to the running server, not to the data.
        json::array events = _site.events();
        _site = std::move(site);
        _site.set_events(std::move(events));
        // Announced after the swap, so clients that react by reading get the new site.
        announce(changed);
        return json::value_from(changed);
    };
    ops["sim.setModel"] = [this](const json::value& params) -> json::value {
        Args args(params);
        auto model = args.string(0, "model");
        const auto& rows = args.required(1, "rows");
        if (!rows.is_array()) throw RpcFailure{invalid_params, "rows must be an array"};
        return write(_site.replace_model(model, rows.get_array()));
    };
    ops["sim.setSystemProperty"] = [this](const json::value& params) -> json::value {
        Args args(params);
        return write(_site.set_system_property(args.string(0, "name"), args.required(1, "value")));
    };
    ops["sim.setSystemInfo"] = [this](const json::value& params) -> json::value {
        _site.set_system_info(Args(params).object(0, "system information"));
        return true;
    };
    ops["sim.quit"] = [this](const json::value&) -> json::value {
        // The handler is not run here but travels with the response as after_send, so the caller
        // still gets its answer before the shutdown. Copying it keeps _quit usable for a later
        // call.
        _after_send = _quit;
        return true;
    };
}

namespace {

// add_controller() writes the address of a simulated controller to the first path and looks up its
// password under the second.
constexpr std::string_view host_path = "/Properties/Controller/Host";
constexpr std::string_view password_path = "/Properties/Controller/Password";

// Null counts as absent, but an empty text is a value of its own and is returned as such.
std::optional<std::string> optional_text(const json::object& named, std::string_view key) {
    const auto* value = named.if_contains(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) throw RpcFailure{invalid_params, "\"" + std::string(key) + "\" must be a text"};
    return std::string(value->get_string());
}

}  // namespace

// Creates a controller and, when an access point is given, ties it to that point by writing its
// address into the Host property. The checks run before the controller is created, so a refused
// call leaves none behind. An empty id makes a controller that the site knows nothing about.
std::string Simulator::add_controller(const std::string& access_point_id, std::optional<std::string> password,
                                      const json::value& script, const json::value& fallback) {
    if (!_controllers) throw RpcFailure{invalid_params, "controllers are not available"};
    if (!access_point_id.empty()) {
        if (_site.get_model("AccessPoints", {{"id", access_point_id}}, {}).empty())
            throw RpcFailure{invalid_params, "no access point " + access_point_id};
        // Null for object "0" is taken as the sign that the property is not defined, in which case
        // the address could not be stored.
        if (_site.get_property(PropertyOwner::access_point, host_path, "0").is_null())
            throw RpcFailure{invalid_params, "the site has no Controller/Host definition"};
        // A password passed in wins over the one in the site. If the site has none or an empty
        // one, nullopt goes on to the controllers object.
        if (!password) {
            const auto value = _site.get_property(PropertyOwner::access_point, password_path, access_point_id);
            if (value.is_string() && !value.get_string().empty()) password = std::string(value.get_string());
        }
    }
    auto host = _controllers->add(std::move(password), script, fallback, access_point_id);
    if (!access_point_id.empty())
        write(_site.set_property(PropertyOwner::access_point, host_path, json::string(host), access_point_id));
    return host;
}

// Finds the access points whose function means "Controller" and adds a controller for each. The
// rows hold a number and the mapping is keyed by text, so function 2 is looked up as "2" and
// matches when that entry reads "Controller".
std::vector<std::pair<std::string, std::string>> Simulator::serve_site_controllers() {
    const auto functions = _site.mapping("AccessPointFunction");
    std::vector<std::pair<std::string, std::string>> served;
    for (const auto& row : _site.get_model("AccessPoints", {}, {})) {
        const auto& point = row.get_object();
        const auto* function = point.if_contains("function");
        if (!function || !functions.is_object()) continue;
        std::string code;
        if (function->is_int64()) code = std::to_string(function->get_int64());
        else if (function->is_uint64()) code = std::to_string(function->get_uint64());
        else continue;
        const auto* name = functions.get_object().if_contains(code);
        if (!name || *name != "Controller") continue;
        const auto id = id_text(point.at("id"));
        try {
            served.emplace_back(id, add_controller(id, std::nullopt, nullptr, nullptr));
        } catch (const RpcFailure& failure) {
            // RpcFailure would slip past the std::exception handler in main(), so it is replaced
            // here and the access point is named. The first failure ends the loop.
            throw ControllerError("access point " + id + ": " + failure.message);
        }
    }
    return served;
}

void Simulator::add_controller_operations() {
    auto& ops = _operations;
    ops["sim.addController"] = [this](const json::value& params) -> json::value {
        // Named parameters, or the same object as the only positional one.
        json::object named;
        // A filled object is taken directly because Args would refuse it.
        if (params.is_object()) {
            named = params.get_object();
        } else {
            Args args(params);
            if (args.size() > 0) named = args.object(0, "controller settings");
        }
        std::string access_point_id;
        // A missing or null id leaves the text empty, which add_controller() takes as a controller
        // without an access point.
        if (const auto* id = named.if_contains("accessPointId"); id && !id->is_null()) {
            try {
                access_point_id = id_text(*id);
            } catch (const SiteError&) {
                throw RpcFailure{invalid_params, "\"accessPointId\" must be a string or an integer"};
            }
        }
        const json::value* script = named.if_contains("script");
        const json::value* fallback = named.if_contains("default");
        // An absent script or default is passed on as a JSON null.
        return json::string(add_controller(access_point_id, optional_text(named, "password"),
                                           script ? *script : nullptr, fallback ? *fallback : nullptr));
    };
    ops["sim.controllerScript"] = [this](const json::value& params) -> json::value {
        // Without a controllers object, the operations that add or change a controller fail, while
        // the listing ones answer with an empty list and removal answers false.
        if (!_controllers) throw RpcFailure{invalid_params, "controllers are not available"};
        Args args(params);
        const auto host = args.string(0, "host");
        const auto& steps = args.required(1, "steps");
        // A missing third parameter goes on as a null pointer, which keeps it distinct from a JSON
        // null that was sent.
        const json::value* fallback = args.at(2);
        _controllers->set_script(host, steps, args.flag(3, false), fallback);
        return true;
    };
    ops["sim.controllerPassword"] = [this](const json::value& params) -> json::value {
        if (!_controllers) throw RpcFailure{invalid_params, "controllers are not available"};
        Args args(params);
        _controllers->set_password(args.string(0, "host"), args.string(1, "password"));
        return true;
    };
    ops["sim.syncs"] = [this](const json::value& params) -> json::value {
        if (!_controllers) return json::array();
        Args args(params);
        std::optional<std::string> host;
        if (args.at(0) && !args.at(0)->is_null()) host = args.string(0, "host");
        return _controllers->syncs(host, args.flag(1, false));
    };
    ops["sim.controllers"] = [this](const json::value&) -> json::value {
        return _controllers ? _controllers->list() : json::array();
    };
    ops["sim.removeController"] = [this](const json::value& params) -> json::value {
        if (!_controllers) return false;
        return _controllers->remove(Args(params).string(0, "host"));
    };
}

// Returning nullopt lets the handshake go on; a response refuses it or leaves it hanging.
std::optional<HttpResponse> Simulator::check_upgrade(const HttpRequest& request) {
    if (request.path() != "/ws") return text_response(404, "not found\n");
    // Tested before the credentials, so a hanging handshake gives no answer to a wrong password
    // either.
    if (_hang_handshake) {
        HttpResponse response;
        response.hang = true;
        return response;
    }
    if (!authenticate(request)) return unauthorized();
    return std::nullopt;
}

// Starts the record that sim.frames reports. The stored shared pointer keeps the link alive until
// on_close() releases it, and its presence is what marks the entry as connected.
void Simulator::on_open(const std::shared_ptr<WebSocketChannel>& link, const HttpRequest& request) {
    Channel channel;
    channel.link = link;
    channel.record["channel"] = link->id();
    channel.record["open"] = true;
    channel.record["closedBy"] = nullptr;
    // The configured name can be used here because check_upgrade() accepts no other user.
    channel.record["user"] = _credentials.user;
    channel.record["headers"] = header_object(request);
    channel.record["frames"] = json::array();
    _channels[link->id()] = std::move(channel);
}

// A text frame is stored as received, with the parsed form added when it is valid JSON, so
// malformed messages stay visible. Binary data is stored as hex because JSON text cannot carry
// arbitrary bytes: 01 ff becomes "01ff". Frames of an unknown channel are ignored.
void Simulator::on_message(WebSocketChannel& link, std::string data, bool text) {
    auto it = _channels.find(link.id());
    if (it == _channels.end()) return;
    json::object frame;
    if (text) {
        boost::system::error_code ec;
        auto parsed = json::parse(data, ec);
        frame["text"] = data;
        if (!ec) frame["json"] = std::move(parsed);
    } else {
        frame["binary"] = hex(data);
    }
    it->second.record["frames"].get_array().push_back(std::move(frame));
}

// Keeps the record so that sim.frames can still show the frames and how the channel ended. Without
// its link the entry is skipped by broadcast() and removed by the next sim.clear.
void Simulator::on_close(WebSocketChannel& link, const std::string& how) {
    auto it = _channels.find(link.id());
    if (it == _channels.end()) return;
    it->second.record["open"] = false;
    it->second.record["closedBy"] = how;
    it->second.link.reset();
}

}  // namespace vantic_sim
