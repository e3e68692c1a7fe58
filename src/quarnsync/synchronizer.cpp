/*
 * Connects the server's notifications to the rest of the program. A changed model's name goes into
 * the subject, and a completed registration calls the stored handler. The constructor fills in
 * defaults before the base class sees them, and either receiver may be absent, in which case the
 * event is dropped.
 */
#include "quarnsync/synchronizer.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/service/log.hpp"

#include "jsonrpc/client_base.hpp"

namespace quarnsync {

namespace {

std::vector<std::string> observed_models(std::vector<std::string> models) {
    // A list given by the caller is used as it is; only an empty one is replaced by all models.
    if (!models.empty()) {
        return models;
    }
    for (const Models model : all_models()) {
        models.emplace_back(wire_name(model));
    }
    return models;
}

// The address as given, but never its credentials: the header goes with
// every call in the clear, to a server that may log it.
jsonrpc::ClientOptions with_origin(jsonrpc::ClientOptions options, const std::string& hostaddr) {
    // An Origin header set by the caller wins.
    if (!jsonrpc::find_header(options.headers, "Origin")) {
        options.headers.emplace_back("Origin", jsonrpc::url_without_userinfo(hostaddr));
    }
    return options;
}

}  // namespace

// hostaddr is copied into the base, not moved: with_origin() reads it in the same argument list,
// whose order of evaluation is not fixed.
Quarn1Synchronizer::Quarn1Synchronizer(boost::asio::any_io_executor executor, std::string hostaddr,
                                       std::string name, std::string version,
                                       std::optional<rx::Subject<std::string>> subject,
                                       std::optional<jsonrpc::Auth> auth, std::vector<std::string> models,
                                       vantic::ClientFactory jsonrpc_client_class,
                                       jsonrpc::ClientOptions jsonrpc_client_options)
    : BaseExtension(std::move(executor), hostaddr, name.empty() ? "Quarn1Synchronizer" : std::move(name),
                    std::move(version), std::move(auth), observed_models(std::move(models)),
                    jsonrpc_client_class ? std::move(jsonrpc_client_class) : vantic::blocking_client_class(),
                    with_origin(std::move(jsonrpc_client_options), hostaddr)),
      _subject(std::move(subject)) {}

boost::asio::awaitable<void> Quarn1Synchronizer::on_model_changed(std::string model, boost::json::array) {
    if (_subject) {
        _subject->on_next(model);
    }
    co_return;
}

boost::asio::awaitable<void> Quarn1Synchronizer::on_about_to_quit() {
    log::debug("on_about_to_quit");
    co_return;
}

boost::asio::awaitable<void> Quarn1Synchronizer::on_registered() {
    if (_registered_handler) {
        _registered_handler();
    }
    co_return;
}

// Replaces any earlier handler; a registration that completed before this call is not reported
// afterwards.
void Quarn1Synchronizer::when_registered(std::function<void()> handler) { _registered_handler = std::move(handler); }

}  // namespace quarnsync
