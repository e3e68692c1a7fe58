/*
 * Sends a controller its dataset in a "quarn1.sync" call and writes its answer back to the
 * management server. Both transports take the same path: a small view of the dataset yields the
 * access point and password, a client is reused or built, the dataset goes out as text, and
 * _write_back() acts on the answer. The asynchronous path also waits for a place in the delivery
 * limit and can be overtaken: a delivery whose number from take_over() is no longer current drops
 * out before sending or before writing back. For a stop, close() must precede
 * cancel_calls_in_flight().
 */
#include "quarnsync/delivery/controller_push.hpp"

#include "jsonrpc/asynchronous/client.hpp"
#include "jsonrpc/errors.hpp"
#include "jsonrpc/synchronous/client.hpp"
#include "quarnsync/codes.hpp"
#include "quarnsync/delivery/answer_members.hpp"
#include "quarnsync/delivery/controller_password.hpp"
#include "quarnsync/delivery/controller_properties.hpp"
#include "quarnsync/delivery/debug_dump.hpp"
#include "quarnsync/delivery/delivery_errors.hpp"
#include "quarnsync/delivery/id_text.hpp"
#include "quarnsync/jobs/task.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/service/log.hpp"
#include "quarnsync/service/settings.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

constexpr std::string_view controller_user = "rpc";

// Tells an unset property from a set one. Only null and "" are unset; 0 and false count as values.
bool is_null_or_empty(const json::value& value) {
    return value.is_null() || (value.is_string() && value.get_string().empty());
}

// Refers into `result`, so the answer must outlive what is returned. A member that is present but
// null is returned like any other; only an absent one throws.
const json::value& required(const json::object& result, std::string_view name) {
    const json::value* member = result.if_contains(name);
    if (member == nullptr) {
        throw ControllerAnswerError(fmt::format("Controller answer lacks \"{}\"", name));
    }
    return *member;
}

// What decides whether a controller's certificate is trusted, and how to change it.
std::string trust_hint(const std::optional<std::string>& controller_ca_file) {
    if (controller_ca_file) {
        return fmt::format("controller certificates are checked against {}={}; it must hold the authority "
                           "that signed them",
                           controller_ca_file_variable, *controller_ca_file);
    }
    return fmt::format("controller certificates are checked against the system's trusted certificates; "
                       "set {} to a file that holds the authority that signed them",
                       controller_ca_file_variable);
}

// The parameters of "quarn1.sync" as JSON text: the dataset's members, then
// "extensionproperties" and "systeminfo". The dataset is written straight to
// text: building its JSON first costs several times as much as the text itself.
std::string sync_parameters(const ControllerDataset& dataset, const json::object& systeminfo) {
    json::object extras;
    extras["extensionproperties"] = json::object{{"version", ControllerPush::INTERFACE_VERSION}};
    extras["systeminfo"] = systeminfo;
    std::string text;
    dataset.append_json(text);
    // Drops the closing brace so that the extras can follow inside the same object:
    // {"accesspoints":{}} becomes {"accesspoints":{} and goes on with a comma, while {} becomes {
    // and goes on without one.
    text.pop_back();
    // The empty object has no members for the extras to follow.
    bool first = dataset.empty();
    for (const auto& extra : extras) {
        if (!first) text += ',';
        first = false;
        append_json_string(text, extra.key());
        text += ':';
        append_json(text, extra.value());
    }
    text += '}';
    return text;
}

// What the handling of the answer reads of the dataset: the access point, its
// authorization points, the property definitions and values. Small next to the
// rights, users, codes and media the controller receives.
// Numbers in it read as a parsed answer has them: the answer's own values,
// which they are compared with, come from a parsed answer.
json::object answer_handling_view(const ControllerDataset& dataset) {
    json::object view =
        dataset.to_json({"accesspoints", "authpoints", "properties", "accesspointproperties", "authpointproperties"});
    for (json::key_value_pair& member : view) to_parsed_numbers(member.value());
    return view;
}

}  // namespace

// A setting of 0 parallel deliveries is raised to 1, since a limit without places would let no
// delivery start. _delivery_limit is built from _parallel_deliveries, and members are initialised
// in the order of their declaration, so _parallel_deliveries must stay declared before it.
ControllerPush::ControllerPush(boost::asio::any_io_executor executor, ManagementServer server,
                               const UpdaterOptions& options, ControllerStates& states,
                               const ServerSystemInfo& systeminfo, const AuthpointReconciliation& authpoints,
                               const PropertyDefinitions& property_definitions)
    : _executor(std::move(executor)),
      _rpc(server),
      _events(server),
      _states(states),
      _systeminfo(systeminfo),
      _authpoints(authpoints),
      _property_definitions(property_definitions),
      _client_timeout(options.client_timeout),
      _default_controller_password(options.default_controller_password),
      _trust(options.controller_ca_file),
      _controller_answer_limit(options.controller_answer_limit),
      _parallel_deliveries(std::max<std::size_t>(options.parallel_deliveries, 1)),
      _delivery_limit(_parallel_deliveries) {}

// Makes the delivery that gets this number the only current one of the host. If 7 was current and
// this returns 8, the job holding 7 fails its next _is_current_delivery() check and gives up. One
// counter serves all hosts, so a number is not handed out again for another host.
std::uint64_t ControllerPush::take_over(const std::string& host) {
    const std::uint64_t delivery = _next_delivery++;
    _current_delivery[host] = delivery;
    return delivery;
}

// Without an entry no number is current for the host, so a delivery still under way ends as
// cancelled instead of writing back.
void ControllerPush::forget(const std::string& host) { _current_delivery.erase(host); }

// From here on _is_current_delivery() is false for every host, so an answer that still arrives on
// the asynchronous path is not written back.
void ControllerPush::close() {
    _stopping = true;
    // Jobs waiting for a place in the delivery limit would start calls as
    // places come free.
    _delivery_limit.close();
}

// Needs _stopping set first, by close(): update_controller_async() takes a failed call for a
// cancellation only then, and would otherwise pass the cut call on as a failure of the delivery.
void ControllerPush::cancel_calls_in_flight() {
    // A job stopped while its call is in flight would otherwise wait for the
    // controller, up to the client time-out.
    for (boost::asio::cancellation_signal* call : _calls_in_flight) {
        call->emit(boost::asio::cancellation_type::terminal);
    }
}

// Returns the problem and leaves the clients in place when the new trust cannot be loaded. On
// success it drops the kept clients of both transports, because they carry the old trust in their
// options and the check for reuse looks at credentials alone. A delivery that already holds its
// client finishes with it.
std::optional<std::string> ControllerPush::reload_trust() {
    std::optional<std::string> problem = _trust.reload();
    if (problem) return problem;
    // The hosts are copied out first, so that the table is not being walked while its clients are
    // changed.
    std::vector<ControllerHost> hosts;
    for (const auto& [host, state] : _states.entries()) hosts.push_back(host);
    for (const ControllerHost& host : hosts) {
        if (_states.get_controller_rpc(host)) _states.set_controller_rpc(host, nullptr);
        if (auto& kept = _states.nonblocking_controller_rpc(host)) kept.reset();
    }
    return std::nullopt;
}

bool ControllerPush::_is_current_delivery(const std::string& host, std::uint64_t delivery) const {
    const auto current = _current_delivery.find(host);
    return !_stopping && current != _current_delivery.end() && current->second == delivery;
}

std::string ControllerPush::_controller_password(const std::string& host, const json::object& controller,
                                                 const json::value& accesspoint_id) const {
    return controller_password(host, controller, accesspoint_id, _default_controller_password);
}

// The same address, credentials, time-out, trust and answer limit on both transports.
jsonrpc::ClientOptions ControllerPush::_controller_client_options(const std::string& host,
                                                                  const std::string& password) const {
    jsonrpc::ClientOptions options{
        .url = fmt::format("https://{}/vantic.cgi", host),
        .timeout = static_cast<double>(_client_timeout.count()),
        .auth = jsonrpc::Auth{std::string(controller_user), password},
    };
    // "verify" is passed only when the trust setting yields a value; otherwise the client's own
    // default applies.
    if (_trust.verify()) options.further["verify"] = *_trust.verify();
    options.further["max_response_size"] = _controller_answer_limit;
    return options;
}

std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> ControllerPush::_controller_client(
    const std::string& host, const std::string& password) {
    const jsonrpc::ClientOptions options = _controller_client_options(host, password);
    auto client = _states.get_controller_rpc(ControllerHost(host));
    // A kept client is reused only while the credentials match, so a changed password leads to a
    // new client, which replaces the old one in the table.
    if (client && client->check_auth(options.auth)) return client;

    client = std::make_shared<jsonrpc::synchronous::JsonRpcClient>(options);
    _states.set_controller_rpc(ControllerHost(host), client);
    return client;
}

std::shared_ptr<jsonrpc::asynchronous::JsonRpcClient> ControllerPush::_nonblocking_controller_client(
    const std::string& host, const std::string& password) {
    const jsonrpc::ClientOptions options = _controller_client_options(host, password);
    // A reference to the host's place in the table: assigning to it below stores the new client
    // there. Callers get their own shared pointer, which keeps the client alive for a running call
    // even when the place is reset or refilled.
    auto& kept = _states.nonblocking_controller_rpc(ControllerHost(host));
    if (kept && kept->check_auth(options.auth)) return kept;

    kept = std::make_shared<jsonrpc::asynchronous::JsonRpcClient>(_executor, options);
    return kept;
}

// Blocks until the controller has answered. It takes no delivery number and no place in the
// delivery limit, so nothing here drops an answer that has been overtaken. A missing password
// throws before anything is sent.
json::value ControllerPush::update_controller(const std::string& host, const ControllerDataset& dataset,
                                              CreatedAuthpoints& created) {
    log::debug("Updating controller: %s", host);
    const json::object controller = answer_handling_view(dataset);
    const json::value accesspoint_id = first_accesspoint_id(controller);

    const auto client = _controller_client(host, _controller_password(host, controller, accesspoint_id));

    log::info("Sending update to: %s", host);
    // Turning the whole dataset into sorted JSON is costly, so it is done only when the level is
    // on.
    if (log::enabled(log::Level::DEBUG)) {
        log::write(log::Level::DEBUG, pretty_sorted_json(masked_dataset(dataset.to_json())));
    }
    json::value answer;
    try {
        jsonrpc::Params parameters{.kwargs_text = sync_parameters(dataset, _systeminfo.fields())};
        // The size is read before the parameters are moved into the call.
        if (_status != nullptr) _status->dataset_sent(host, parameters.kwargs_text.size());
        answer = client->call("quarn1.sync", std::move(parameters));
    } catch (const jsonrpc::CertificateError& failure) {
        _throw_with_trust_hint(failure);
    }
    return _write_back(host, dataset, controller, accesspoint_id, answer, created);
}

// Does not return, so the callers need no answer after it. The type of the exception stays
// CertificateError, and handlers further up still recognise it.
void ControllerPush::_throw_with_trust_hint(const jsonrpc::CertificateError& failure) const {
    // The operator mends this with the trust setting, not by waiting: say which.
    throw jsonrpc::CertificateError(fmt::format("{} ({})", failure.what(), trust_hint(_trust.ca_file())));
}

// `host`, `dataset` and `created` are references that the coroutine keeps across its suspensions,
// so the caller must keep all three alive until it has finished.
boost::asio::awaitable<json::value> ControllerPush::update_controller_async(const std::string& host,
                                                                            const ControllerDataset& dataset,
                                                                            CreatedAuthpoints& created,
                                                                            std::uint64_t delivery) {
    log::debug("Updating controller: %s", host);
    const json::object controller = answer_handling_view(dataset);
    const json::value accesspoint_id = first_accesspoint_id(controller);
    const auto client = _nonblocking_controller_client(host, _controller_password(host, controller, accesspoint_id));

    json::value answer;
    {
        // The slot lives to the end of this block. It covers the sending and the wait for the
        // controller, but not the write-back, so a slow server does not keep other deliveries from
        // their turn.
        const DeliveryLimit::Slot slot = co_await _delivery_limit.acquire();
        // Another job took over the host while this one waited for its place.
        if (!_is_current_delivery(host, delivery)) throw_cancellation();

        log::info("Sending update to: %s", host);
        if (log::enabled(log::Level::DEBUG)) {
            log::write(log::Level::DEBUG, pretty_sorted_json(masked_dataset(dataset.to_json())));
        }
        boost::asio::cancellation_signal stop_signal;
        // The list points at a signal in this coroutine's frame, so the entry must be gone before
        // the block ends. Calls finish in any order, which is why the entry is erased by iterator;
        // the iterator has to stay valid while other calls come and go.
        const auto registered = _calls_in_flight.insert(_calls_in_flight.end(), &stop_signal);
        // Named, not temporaries of the co_await: g++ 12 destroys those twice.
        jsonrpc::Params parameters{.kwargs_text = sync_parameters(dataset, _systeminfo.fields())};
        if (_status != nullptr) _status->dataset_sent(host, parameters.kwargs_text.size());
        std::string method("quarn1.sync");
        auto call = client->call(std::move(method), std::move(parameters));
        // Ties the signal to the spawned call: the emit in cancel_calls_in_flight() reaches the
        // call through this slot.
        auto cancellable = boost::asio::bind_cancellation_slot(stop_signal.slot(), boost::asio::use_awaitable);
        std::exception_ptr failure;
        try {
            answer = co_await boost::asio::co_spawn(_executor, std::move(call), std::move(cancellable));
        } catch (...) {
            // The failure is only kept here, so that the entry is erased on success and failure
            // alike before anything is thrown.
            failure = std::current_exception();
        }
        _calls_in_flight.erase(registered);
        // A call cut short by the updater's stop() is no failure of the controller's.
        if (failure && _stopping) throw_cancellation();
        // Only a CertificateError is reworded; any other exception leaves the inner try as it
        // came.
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const jsonrpc::CertificateError& refused) {
                _throw_with_trust_hint(refused);
            }
        }
    }

    // Checked again because the host may have been taken over during the call. If delivery 7 was
    // sent and 8 has started since, the answer to 7 describes a state that 8 is about to replace,
    // and must not reach the server or the confirmed data.
    if (!_is_current_delivery(host, delivery)) {
        log::debug("Answer of %s dropped: a newer delivery took over", host);
        throw_cancellation();
    }
    co_return _write_back(host, dataset, controller, accesspoint_id, answer, created);
}

// Decides by the kind of "result". An object is the controller's report: its id is checked, then
// its access objects and properties are mirrored to the server. Any other value confirms the
// dataset, and only that branch records it as the host's confirmed data. An answer without
// "result" or "messages" is logged and returned without a change.
json::value ControllerPush::_write_back(const std::string& host, const ControllerDataset& dataset,
                                        const json::object& controller, const json::value& accesspoint_id,
                                        const json::value& answer, CreatedAuthpoints& created) {
    const json::object* fields = answer.is_object() ? &answer.get_object() : nullptr;
    if (fields == nullptr || !fields->contains("result") || !fields->contains("messages")) {
        _events.log_event("Illegal response", {}, Log::Level::warning, accesspoint_id);
        return answer;
    }

    const json::value& result = fields->at("result");
    if (result.is_object()) {
        const json::object& report = result.get_object();
        const json::value& received_id = required(report, "controllerid");
        const json::value stored_id =
            get_accesspoint_property(controller, accesspoint_id, get_quarn_property_id(controller, "ID"));
        // An unset stored id accepts any controller. With "A1" stored, a report from "A2" ends
        // here, before the server is written to and before the controller's messages are logged.
        if (!is_null_or_empty(stored_id) && !json_content_equal(stored_id, received_id)) {
            _events.log_event("Controller mismatch: $ctrlId1 != $ctrlId2",
                              {{"ctrlId1", stored_id}, {"ctrlId2", received_id}}, Log::Level::warning,
                              accesspoint_id);
            log::warning("Controller mismatch: %s != %s", stored_id, received_id);
            return answer;
        }

        const json::value stored_hash =
            get_accesspoint_property(controller, accesspoint_id, get_quarn_property_id(controller, "AOHash"));
        // Access objects that will be mirrored are checked before anything is
        // written: a malformed list must not change the server at all.
        const json::value* announced_hash = report.if_contains("accessobjectshash");
        if (announced_hash != nullptr && !json_content_equal(stored_hash, *announced_hash)) {
            if (const json::value* access_objects = report.if_contains("accessobjects")) {
                AuthpointReconciliation::check_access_objects(*access_objects);
            }
        }

        // The first report fixes the id: it is stored here, and later reports are compared with
        // it.
        if (is_null_or_empty(stored_id)) {
            _rpc.setAccessPointProperty("/Properties/Controller/ID", received_id, id_text(accesspoint_id));
        }

        const json::value& received_hash = required(report, "accessobjectshash");
        // Equal hashes mean that the access objects are already mirrored, so the list is not
        // needed and may be absent from the report.
        if (!json_content_equal(stored_hash, received_hash)) {
            const json::value& access_objects = required(report, "accessobjects");
            _authpoints.update_authpoints(controller, access_objects.as_array(), created);
            // Stored only after the update has gone through. If update_authpoints() throws, the
            // old hash stays, the next report differs again, and the update is repeated.
            _rpc.setAccessPointProperty("/Properties/Controller/AOHash", received_hash, id_text(accesspoint_id));
        }

        // Runs whether or not the hash differed, so every report that gets this far must hold
        // "properties".
        _property_definitions.update_properties(controller, required(report, "properties"));
    } else {
        _events.log_event("Updated host: $host", {{"host", host}}, Log::Level::info, accesspoint_id);
        _states.set_controller_data(ControllerHost(host), dataset);
        if (_status != nullptr) _status->confirmed(host);
    }

    const json::value& messages = fields->at("messages");
    // Anything but an array is passed over without an error.
    if (messages.is_array()) {
        for (const json::value& entry : messages.get_array()) {
            // An entry that is no object is itself the message, at level info. {"message":"x"}
            // logs "x" at info, and {"level":3} logs "Unspecified message" at level 3.
            json::value message = entry;
            json::value level = to_int(Log::Level::info);
            if (entry.is_object()) {
                const json::object& fields_of_entry = entry.get_object();
                const json::value* text = fields_of_entry.if_contains("message");
                message = text != nullptr ? *text : json::value("Unspecified message");
                if (const json::value* given = fields_of_entry.if_contains("level")) level = *given;
            }
            // Whatever the controller sent as the message goes to the event log as it is.
            _events.log_event(message, {}, level, accesspoint_id);
        }
    }
    return answer;
}

}  // namespace quarnsync
