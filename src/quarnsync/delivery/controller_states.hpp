#pragma once

#include "quarnsync/assembly/controller_dataset.hpp"
#include "quarnsync/delivery/change_detection.hpp"
#include "quarnsync/assembly/controller_host.hpp"

#include <map>
#include <memory>
#include <optional>

namespace jsonrpc::synchronous {
class JsonRpcClient;
}

namespace jsonrpc::asynchronous {
class JsonRpcClient;
}

namespace quarnsync {

// The controller state table: for each controller host, what the controller
// last confirmed and the clients kept to reach it. An entry comes with the
// first confirmation or the first client, whichever is first.
class ControllerStates {
public:
    struct State {
        // The dataset the controller last confirmed; the empty object until a
        // confirmation, and once only the digest is kept.
        ControllerDataset data;
        // Kept instead of the dataset once the controller stays behind (its
        // delivery failed): the dataset would hold on to records that later
        // tables no longer share, up to a copy of the site, while the digest
        // answers the comparison all the same.
        std::optional<ContentDigest> digest;
        // The client kept for this controller; null until the first delivery.
        std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> rpc;
        // The same for parallel deliveries, which use the non-blocking transport.
        std::shared_ptr<jsonrpc::asynchronous::JsonRpcClient> nonblocking_rpc;
    };
    using Table = std::map<ControllerHost, State>;

    // Whether `controller` differs, as JSON content, from the host's confirmed
    // dataset (an empty object when the host has no entry).
    // `memo` may carry outcomes over the datasets of one table.
    bool has_changed_controller_data(const ControllerHost& host, const ControllerDataset& controller,
                                     ComparisonMemo* memo = nullptr) const;
    void set_controller_data(const ControllerHost& host, ControllerDataset controller);
    // Puts `controller`, of the same content as the host's confirmed dataset,
    // in its place; a host without an entry gets none.
    void renew_controller_data(const ControllerHost& host, const ControllerDataset& controller);
    // Keeps only the digest of the host's confirmed dataset, so that a
    // controller that stays behind holds no outdated prepared maps.
    void detach_controller_data(const ControllerHost& host);

    // Null when the host has no entry or no client yet.
    std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> get_controller_rpc(const ControllerHost& host) const;
    void set_controller_rpc(const ControllerHost& host, std::shared_ptr<jsonrpc::synchronous::JsonRpcClient> rpc);
    // The place of the host's client for parallel deliveries; the host gets an
    // entry if it has none.
    std::shared_ptr<jsonrpc::asynchronous::JsonRpcClient>& nonblocking_controller_rpc(const ControllerHost& host);

    // Forgets the host's confirmed dataset and clients.
    void remove(const ControllerHost& host);

    const Table& entries() const { return _data; }

private:
    // The state of `host`, made when it has none yet.
    State& entry_of(const ControllerHost& host);

    Table _data;
};

}  // namespace quarnsync
