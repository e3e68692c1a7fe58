#pragma once

#include "rx/subject.hpp"
#include "vantic/extension.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarnsync {

// The synchronizer extension: observes the 18 models of Models and pushes the
// name of every changed model into the change subject. Its server calls are
// blocking and carry an "Origin" header with the start-up address, without
// its user information.
class Quarn1Synchronizer : public vantic::BaseExtension {
public:
    // An empty name registers as "Quarn1Synchronizer". Without models, client
    // class or "Origin" header, the defaults above are filled in.
    Quarn1Synchronizer(boost::asio::any_io_executor executor, std::string hostaddr, std::string name,
                       std::string version, std::optional<rx::Subject<std::string>> subject = std::nullopt,
                       std::optional<jsonrpc::Auth> auth = std::nullopt, std::vector<std::string> models = {},
                       vantic::ClientFactory jsonrpc_client_class = {},
                       jsonrpc::ClientOptions jsonrpc_client_options = {});

    boost::asio::awaitable<void> on_model_changed(std::string model, boost::json::array params) override;
    boost::asio::awaitable<void> on_about_to_quit() override;
    boost::asio::awaitable<void> on_registered() override;

    // Called each time the notification channel has been registered.
    void when_registered(std::function<void()> handler);

private:
    std::optional<rx::Subject<std::string>> _subject;
    std::function<void()> _registered_handler;
};

}  // namespace quarnsync
