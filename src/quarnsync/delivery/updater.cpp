#include "quarnsync/delivery/updater.hpp"

#include "jsonrpc/errors.hpp"
#include "jsonrpc/synchronous/client.hpp"
#include "quarnsync/codes.hpp"
#include "quarnsync/failure.hpp"
#include "quarnsync/log.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

ControllerHost controller_host(const json::value& host) {
    if (host.is_null()) return std::nullopt;
    if (host.is_string()) return std::string(host.get_string());
    return json::serialize(host);
}

std::string id_text(const json::value& id) {
    if (id.is_string()) return std::string(id.get_string());
    if (id.is_null()) return {};
    return json::serialize(id);
}

Updater::Updater(boost::asio::any_io_executor executor, vantic::RpcWrapper rpc, UpdaterOptions options)
    : _rpc(rpc),
      _keep_default_authpoint(options.keep_default_authpoint),
      _keep_inexistent_authpoints(options.keep_inexistent_authpoints),
      _client_timeout(options.client_timeout),
      _jobRunner(executor),
      _default_controller_password(std::move(options.default_controller_password)),
      _controller_ca_file(std::move(options.controller_ca_file)),
      _controller_answer_limit(options.controller_answer_limit),
      _executor(std::move(executor)),
      _parallel_deliveries(std::max<std::size_t>(options.parallel_deliveries, 1)),
      _delivery_limit(_parallel_deliveries) {}

void Updater::close() {
    _stopping = true;
    // Jobs waiting for a place in the delivery limit would start calls as
    // places come free.
    _delivery_limit.close();
    _jobRunner.close();
}

boost::asio::awaitable<void> Updater::stop() {
    close();
    // A job stopped while its call is in flight would otherwise wait for the
    // controller, up to the client time-out.
    for (boost::asio::cancellation_signal* call : _calls_in_flight) {
        call->emit(boost::asio::cancellation_type::terminal);
    }
    co_await _jobRunner.stop();
}

bool Updater::_is_current_delivery(const std::string& host, std::uint64_t delivery) const {
    const auto current = _current_delivery.find(host);
    return !_stopping && current != _current_delivery.end() && current->second == delivery;
}

void Updater::_log_event(std::string_view templ, const json::object& params, Log::Level level,
                         const json::value& accesspoint_id) const {
    _rpc.logEvent(templ, params, level, Log::Source::access_point, id_text(accesspoint_id), Log::Flags::dismissible);
}

bool Updater::has_changed_controller_data(const ControllerHost& host, const ControllerDataset& controller,
                                          ComparisonMemo* memo) const {
    static const ControllerDataset nothing_confirmed;
    const auto entry = _data.find(host);
    return !content_equal(controller, entry == _data.end() ? nothing_confirmed : entry->second.data, memo);
}

void Updater::set_controller_data(const ControllerHost& host, ControllerDataset controller) {
    _data[host].data = std::move(controller);
}

void Updater::detach_controller_data(const ControllerHost& host) {
    const auto entry = _data.find(host);
    if (entry != _data.end()) entry->second.data = entry->second.data.detached();
}

std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> Updater::get_controller_rpc(const ControllerHost& host) const {
    const auto entry = _data.find(host);
    return entry == _data.end() ? nullptr : entry->second.rpc;
}

void Updater::set_controller_rpc(const ControllerHost& host, std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> rpc) {
    _data[host].rpc = std::move(rpc);
}

bool Updater::should_retry_for_exception(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const jsonrpc::JsonRpcError& error) {
        return !error.is_protocol_error();
    } catch (...) {
        return true;
    }
}

json::value Updater::handle_exception(const json::value& accesspoint_id, const std::exception_ptr& failure) {
    const std::string text = failure_message(failure);
    _log_event("Sync Error: $error", {{"error", text}}, Log::Level::warning, accesspoint_id);
    log::write(log::Level::WARNING, log::percent_format("Sync Error: %s", {text}), failure_trace(failure));
    return nullptr;
}

}  // namespace quarnsync
