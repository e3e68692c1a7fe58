#pragma once

#include "quarnsync/service/log.hpp"
#include "quarnsync/pipeline/event_stream.hpp"
#include "rx/subject.hpp"
#include "support/http_server.hpp"
#include "support/rx_loop.hpp"
#include "vantic/extension.hpp"
#include "vantic/rpc.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quarnsync::fixtures {

// A management server on a local port that serves getModel, getMapping and
// getSystemProperty from a small in-memory site, an extension whose blocking
// client calls it, and the change batching with an idle time of 0 in front of
// the streams under test. The service log is captured at DEBUG.
class PipelineTest : public testing_support::LoopTest {
protected:
    PipelineTest() {
        server.respond_with([this](const testing_support::RecordedRequest& request) { return answer(request); });
        log::set_sink(log_lines);
        log::set_level(log::Level::DEBUG);
    }

    ~PipelineTest() override {
        log::set_sink(std::cerr);
        log::set_level(log::Level::WARNING);
    }

    // Rows of a model; models never set are empty.
    void set_model(const std::string& model, boost::json::array rows) {
        std::lock_guard lock(_mutex);
        _models[model] = std::move(rows);
    }
    void set_mapping(boost::json::object mapping) {
        std::lock_guard lock(_mutex);
        _mapping = std::move(mapping);
    }
    void set_holiday_calendar(boost::json::value id) {
        std::lock_guard lock(_mutex);
        _holiday_calendar = std::move(id);
    }
    // From now on getModel answers only the columns a call names (all when it
    // names none), as the management server does; or, with false, every column.
    void project_columns(bool only_those_named = true) {
        std::lock_guard lock(_mutex);
        _project_columns = only_those_named;
    }
    // The rows as a server answers for `columns`: "id" first, then each named
    // column in the order named, null where a row has none.
    static boost::json::array projected(const boost::json::array& rows, const boost::json::array& columns) {
        if (columns.empty()) return rows;
        boost::json::array result;
        for (const boost::json::value& row : rows) {
            boost::json::object selected;
            selected["id"] = row.at("id");
            for (const boost::json::value& column : columns) {
                if (column == "id") continue;
                const boost::json::value* value = row.as_object().if_contains(column.as_string());
                selected[column.as_string()] = value != nullptr ? *value : boost::json::value();
            }
            result.push_back(std::move(selected));
        }
        return result;
    }
    // Every following call of `method` ("Vantic.getModel") answers `result`,
    // or the error response {"code": -32000, "message": error} when `result` is null.
    void answer_instead(const std::string& method, boost::json::value result, std::string error = {}) {
        std::lock_guard lock(_mutex);
        _overrides[method] = Override{std::move(result), std::move(error)};
    }

    // Names a batch of changed models and runs the loop until it is handled.
    void notify(const std::vector<std::string>& models) {
        for (const auto& model : models) changes.on_next(model);
        loop.run();
        loop.restart();
    }

    void run() {
        loop.run();
        loop.restart();
    }

    // The calls since the last forget_calls().
    std::vector<boost::json::value> calls(std::string_view method) const {
        std::vector<boost::json::value> found;
        const auto requests = server.requests();
        for (std::size_t i = _forgotten; i < requests.size(); ++i) {
            const boost::json::value call = requests[i].json();
            if (call.at("method").as_string() == method) found.push_back(call.at("params"));
        }
        return found;
    }
    // The models fetched since the last forget_calls(), in call order.
    std::vector<std::string> fetched() const {
        std::vector<std::string> models;
        for (const auto& params : calls("Vantic.getModel")) {
            models.emplace_back(params.at(0).as_string());
        }
        return models;
    }
    void forget_calls() { _forgotten = server.requests().size(); }

    // How often `line` was logged.
    std::size_t logged(const std::string& line) const {
        const std::string text = log_lines.str();
        std::size_t count = 0;
        for (auto at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) {
            if (at == 0 || text[at - 1] == '\n') ++count;
        }
        return count;
    }

    testing_support::HttpServer server;
    vantic::BaseExtension extension{loop.get_executor(), server.url(""), "test", "1", std::nullopt, {},
                                    vantic::blocking_client_class()};
    vantic::RpcWrapper rpc{extension};
    rx::Subject<std::string> changes;
    rx::Observable<std::string> events = event_stream(changes, std::chrono::seconds(0));
    std::ostringstream log_lines;

private:
    struct Override {
        boost::json::value result;
        std::string error;
    };

    testing_support::ScriptedResponse answer(const testing_support::RecordedRequest& request) {
        const boost::json::value call = request.json();
        const std::string method(call.at("method").as_string());
        const boost::json::array& params = call.at("params").as_array();
        boost::json::object response{{"jsonrpc", "2.0"}, {"id", call.at("id")}};
        std::lock_guard lock(_mutex);
        if (auto found = _overrides.find(method); found != _overrides.end()) {
            if (found->second.error.empty()) {
                response["result"] = found->second.result;
            } else {
                response["error"] = {{"code", -32000}, {"message", found->second.error}};
            }
        } else if (method == "Vantic.getModel") {
            const auto rows = _models.find(std::string(params.at(0).as_string()));
            response["result"] = rows == _models.end() ? boost::json::array()
                                 : _project_columns && params.size() > 2 && params.at(2).is_array()
                                     ? projected(rows->second, params.at(2).get_array())
                                     : rows->second;
        } else if (method == "Vantic.getMapping") {
            response["result"] = _mapping;
        } else if (method == "Vantic.getSystemProperty") {
            response["result"] = _holiday_calendar;
        } else {
            response["error"] = {{"code", -32601}, {"message", "Method not found"}};
        }
        return testing_support::json_response(response);
    }

    mutable std::mutex _mutex;
    std::map<std::string, boost::json::array> _models;
    boost::json::object _mapping;
    boost::json::value _holiday_calendar;
    std::map<std::string, Override> _overrides;
    bool _project_columns = false;
    std::size_t _forgotten = 0;
};

}  // namespace quarnsync::fixtures
