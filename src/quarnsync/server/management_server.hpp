#pragma once

#include "quarnsync/codes.hpp"
#include "quarnsync/records/records.hpp"
#include "vantic/rpc.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string_view>

namespace quarnsync {

// The management server's operations, each one blocking call "Vantic.<name>"
// with positional parameters through the server RPC handle. Results come back
// as the server sends them; a falsy result of a write means it was refused.
class ManagementServer {
public:
    explicit ManagementServer(vantic::RpcWrapper rpc) : _rpc(rpc) {}

    // Rows of a model: "id" and the listed columns (all with an empty list).
    boost::json::value getModel(std::string_view model, boost::json::object filters = {},
                                boost::json::array columns = {}) const;
    boost::json::value getModel(Models model, boost::json::object filters = {},
                                boost::json::array columns = {}) const;
    // The same rows read straight into a row table, without a document of
    // the whole answer; a DataError naming the model when the result is no
    // list of records. Rows written exactly as the `last` ones come back as
    // those, without a second table. `received_bytes`, when given, counts the
    // bytes of the answer's body.
    Rows getModelRows(std::string_view model, boost::json::object filters = {}, boost::json::array columns = {},
                      Rows last = nullptr,
                      std::uint64_t* received_bytes = nullptr) const;
    // The custom property tree: nodes with "label", "id" and "nodes".
    boost::json::value getCustomProperties() const;
    boost::json::value getMapping(std::string_view name) const;
    boost::json::value getSystemProperty(std::string_view path) const;
    boost::json::value getSystemInfo() const;

    // Fields with "id" alone delete that row, with "id" and others change them,
    // without "id" create a row (the result holds its new "id").
    boost::json::value setModel(Models model, boost::json::object fields) const;
    // Changes a definition of the custom property tree: `fields` holds its "id".
    boost::json::value setCustomProperty(boost::json::object fields) const;

    boost::json::value getUserProperty(std::string_view path, std::string_view id = "0") const;
    // With id "0" and a definition object, create the definition at `path`;
    // with an object's id and a plain value, set that object's value.
    boost::json::value setUserProperty(std::string_view path, boost::json::value value,
                                       std::string_view id) const;
    boost::json::value setAccessPointProperty(std::string_view path, boost::json::value value,
                                              std::string_view id) const;
    boost::json::value setAuthorizationPointProperty(std::string_view path, boost::json::value value,
                                                     std::string_view id) const;

    // Adds an entry to the server's event log. `templ` names its placeholders
    // with "$"; `params` maps them (without "$") to their values and travels as
    // the JSON text of that object.
    void logEvent(std::string_view templ, const boost::json::object& params, Log::Level level,
                  Log::Source source, std::string_view id, Log::Flags flags) const;
    // The same with a message and a level as a controller sent them, passed on unchanged.
    void logEvent(const boost::json::value& message, const boost::json::object& params,
                  const boost::json::value& level, Log::Source source, std::string_view id, Log::Flags flags) const;

    const vantic::RpcWrapper& rpc() const { return _rpc; }

private:
    boost::json::value _call(std::string_view operation, boost::json::array params) const;
    // setModel by wire name, also for views that are no observed model.
    boost::json::value _set_model(std::string_view model, boost::json::object fields) const;

    vantic::RpcWrapper _rpc;
};

}  // namespace quarnsync
