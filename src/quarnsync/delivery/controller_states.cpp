#include "quarnsync/delivery/controller_states.hpp"

#include <utility>

namespace quarnsync {

bool ControllerStates::has_changed_controller_data(const ControllerHost& host, const ControllerDataset& controller,
                                                   ComparisonMemo* memo) const {
    static const ControllerDataset nothing_confirmed;
    const auto entry = _data.find(host);
    if (entry == _data.end()) return !content_equal(controller, nothing_confirmed, memo);
    if (entry->second.digest) {
        return dataset_digest(controller, memo != nullptr ? &memo->digests() : nullptr) != *entry->second.digest;
    }
    return !content_equal(controller, entry->second.data, memo);
}

void ControllerStates::set_controller_data(const ControllerHost& host, ControllerDataset controller) {
    State& state = entry_of(host);
    state.data = std::move(controller);
    state.digest.reset();
}

void ControllerStates::renew_controller_data(const ControllerHost& host, const ControllerDataset& controller) {
    if (const auto entry = _data.find(host); entry != _data.end()) {
        entry->second.data = controller;
        entry->second.digest.reset();
    }
}

void ControllerStates::detach_controller_data(const ControllerHost& host) {
    const auto entry = _data.find(host);
    if (entry == _data.end() || entry->second.digest) return;
    entry->second.digest = dataset_digest(entry->second.data);
    entry->second.data = ControllerDataset();
}

std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> ControllerStates::get_controller_rpc(
    const ControllerHost& host) const {
    const auto entry = _data.find(host);
    return entry == _data.end() ? nullptr : entry->second.rpc;
}

void ControllerStates::set_controller_rpc(const ControllerHost& host,
                                          std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> rpc) {
    entry_of(host).rpc = std::move(rpc);
}

std::shared_ptr<jsonrpc::asynchronous::JsonRpcClient>& ControllerStates::nonblocking_controller_rpc(
    const ControllerHost& host) {
    return entry_of(host).nonblocking_rpc;
}

void ControllerStates::remove(const ControllerHost& host) { _data.erase(host); }

ControllerStates::State& ControllerStates::entry_of(const ControllerHost& host) {
    auto entry = _data.find(host);
    // The key outlives the table the host came with, whose block of hosts it then leaves free.
    if (entry == _data.end()) entry = _data.emplace(host.kept_apart(), State{}).first;
    return entry->second;
}

}  // namespace quarnsync
