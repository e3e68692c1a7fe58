#include "quarnsync/pipeline/model_streams.hpp"

#include "quarnsync/pipeline/pipeline_statistics.hpp"
#include "quarnsync/service/log.hpp"
#include "quarnsync/records/records.hpp"
#include "quarnsync/server/management_server.hpp"
#include "rx/share.hpp"
#include "rx/sources.hpp"
#include "rx/transform.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

Rows fetch(const vantic::RpcWrapper& rpc, std::string_view model_name, const json::object& filters,
          const json::array& columns, Rows last) {
    log::debug("Data fetching: %s", model_name);
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t bytes = 0;
    const auto took = [&began] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    try {
        Rows rows = ManagementServer(rpc).getModelRows(model_name, filters, columns, std::move(last), &bytes);
        PipelineStatistics::process().fetched(model_name, took(), bytes, false);
        return rows;
    } catch (...) {
        PipelineStatistics::process().fetched(model_name, took(), bytes, true);
        throw;
    }
}

rx::Observable<Rows> create_model_stream(const rx::Observable<std::string>& event_stream, vantic::RpcWrapper rpc,
                                         std::string model_name, json::object filters, json::array columns) {
    // The initial emission is a loop callback, so every consumer subscribes
    // to the shared stream before the first fetch.
    return event_stream | rx::start_with(model_name) |
           rx::filter([model_name](const std::string& name) { return name == model_name; }) |
           rx::map([rpc, model_name, filters = std::move(filters), columns = std::move(columns),
                    last = std::make_shared<Rows>()](const std::string&) {
               // Rows the same as the last fetch's are passed on as those
               // rows, which tells every later step that nothing changed.
               *last = fetch(rpc, model_name, filters, columns, *last);
               return *last;
           }) |
           rx::share();
}

}  // namespace quarnsync
