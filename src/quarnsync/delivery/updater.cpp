#include "quarnsync/delivery/updater.hpp"

#include "quarnsync/server/management_server.hpp"

#include <utility>

namespace quarnsync {

namespace json = boost::json;

Updater::Updater(boost::asio::any_io_executor executor, vantic::RpcWrapper rpc, UpdaterOptions options)
    : _systeminfo(ManagementServer(rpc)),
      _authpoints(ManagementServer(rpc), options.keep_default_authpoint, options.keep_inexistent_authpoints),
      _property_definitions(ManagementServer(rpc)),
      _jobRunner(executor),
      _push(std::move(executor), ManagementServer(rpc), options, _states, _systeminfo, _authpoints,
            _property_definitions),
      _dispatch(ManagementServer(rpc), _property_definitions, _states, _push, _jobRunner, _status,
                options.retry_failed) {
    _push.report_to(_status);
}

std::optional<std::string> Updater::reload() {
    std::optional<std::string> problem = _push.reload_trust();
    _dispatch.redeliver_behind();
    return problem;
}

void Updater::close() {
    _push.close();
    _jobRunner.close();
}

// The runner waits for each job to end before it turns to the next. Cancelling a RetryHandler sets
// a flag and wakes its sleep but does not interrupt a running attempt, so without cancelling the
// calls first, each one in flight could hold up the jobs behind it.
boost::asio::awaitable<void> Updater::stop() {
    close();
    _push.cancel_calls_in_flight();
    co_await _jobRunner.stop();
}

bool Updater::has_changed_controller_data(const ControllerHost& host, const ControllerDataset& controller,
                                          ComparisonMemo* memo) const {
    return _states.has_changed_controller_data(host, controller, memo);
}

void Updater::set_controller_data(const ControllerHost& host, ControllerDataset controller) {
    _states.set_controller_data(host, std::move(controller));
}

void Updater::detach_controller_data(const ControllerHost& host) { _states.detach_controller_data(host); }

std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> Updater::get_controller_rpc(const ControllerHost& host) const {
    return _states.get_controller_rpc(host);
}

void Updater::set_controller_rpc(const ControllerHost& host, std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> rpc) {
    _states.set_controller_rpc(host, std::move(rpc));
}

bool Updater::should_retry_for_exception(const std::exception_ptr& failure) {
    return UpdateDispatch::should_retry_for_exception(failure);
}

json::value Updater::handle_exception(const json::value& accesspoint_id, const std::exception_ptr& failure) {
    return _dispatch.handle_exception(accesspoint_id, failure);
}

void Updater::update_controllers(const ControllerTable& controllers) { _dispatch.update_controllers(controllers); }

void Updater::remove_nonexistent_controller_data(const std::vector<ControllerHost>& hosts) {
    _dispatch.remove_nonexistent_controller_data(hosts);
}

json::value Updater::update_controller(const std::string& host, const ControllerDataset& dataset,
                                       CreatedAuthpoints& created) {
    return _push.update_controller(host, dataset, created);
}

// The memory of created points lives only for this call. A caller that repeats a failed delivery
// needs the overload with `created`, or the next attempt knows nothing of the points this one
// made.
json::value Updater::update_controller(const std::string& host, const ControllerDataset& dataset) {
    CreatedAuthpoints created;
    return _push.update_controller(host, dataset, created);
}

// Not a coroutine itself: it hands on the awaitable of the push together with the caller's
// references. Keep `host`, `dataset` and `created` alive until the awaited delivery has ended.
boost::asio::awaitable<json::value> Updater::update_controller_async(const std::string& host,
                                                                     const ControllerDataset& dataset,
                                                                     CreatedAuthpoints& created,
                                                                     std::uint64_t delivery) {
    return _push.update_controller_async(host, dataset, created, delivery);
}

void Updater::update_authpoints(const json::object& controller, const json::array& access_objects,
                                CreatedAuthpoints& created) {
    _authpoints.update_authpoints(controller, access_objects, created);
}

// Starts from an empty memory, so no point counts as created by an earlier attempt, and what this
// pass adds is forgotten on return.
void Updater::update_authpoints(const json::object& controller, const json::array& access_objects) {
    CreatedAuthpoints created;
    _authpoints.update_authpoints(controller, access_objects, created);
}

void Updater::update_properties(const json::object& controller, const json::value& properties) {
    _property_definitions.update_properties(controller, properties);
}

bool Updater::check_properties(const json::object& properties) {
    return _property_definitions.check_properties(properties);
}

void Updater::check_version() { _systeminfo.check_version(); }

}  // namespace quarnsync
