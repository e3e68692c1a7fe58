/*
 * Turns each typed call into a named RPC operation with a positional parameter array and hands
 * back the server's result. The calls run through _call, which waits for a parsed result, except
 * getModelRows: it streams the answer's body through a byte counter into a ModelReader and then
 * checks the rows. Small helpers build the arrays that several operations share, since the server
 * tells parameters apart by place alone. No state is kept here besides the RPC handle.
 */
#include "quarnsync/server/management_server.hpp"

#include "quarnsync/records/json_values.hpp"
#include "quarnsync/server/model_reader.hpp"

#include <string>
#include <utility>

namespace quarnsync {

namespace json = boost::json;

namespace {

// The view of the property definitions as a tree; no observed model.
constexpr std::string_view custom_properties = "CustomProperties";

// The parameters of a getModel call for rows of `model`.
json::array model_params(std::string_view model, json::object filters, json::array columns) {
    // Empty filters are still sent, as {}, so that the columns stay in third place.
    json::array params;
    params.reserve(3);
    params.emplace_back(model);
    params.emplace_back(std::move(filters));
    params.emplace_back(std::move(columns));
    return params;
}

// Counts the bytes of an answer's body on their way to its reader.
class CountingReader : public jsonrpc::synchronous::ResponseReader {
public:
    // Both the reader and the counter are borrowed and must outlive the call; a null counter turns
    // counting off.
    CountingReader(jsonrpc::synchronous::ResponseReader& reader, std::uint64_t* received)
        : _reader(reader), _received(received) {}
    void begin() override {
        // The count starts over with each answer begun, so bytes of an earlier attempt are not
        // added to it.
        if (_received != nullptr) *_received = 0;
        _reader.begin();
    }
    void write(std::string_view piece) override {
        // Counted before the piece is passed on: ModelReader ignores pieces after a parse error,
        // but their bytes still count. Pieces of 4096 and 100 bytes give 4196.
        if (_received != nullptr) *_received += piece.size();
        _reader.write(piece);
    }
    json::value finish(boost::system::error_code& ec) override { return _reader.finish(ec); }

private:
    jsonrpc::synchronous::ResponseReader& _reader;
    std::uint64_t* _received;
};

}  // namespace

json::value ManagementServer::_call(std::string_view operation, json::array params) const {
    return _rpc[operation](std::move(params));
}

json::value ManagementServer::getModel(std::string_view model, json::object filters,
                                       json::array columns) const {
    return _call("getModel", model_params(model, std::move(filters), std::move(columns)));
}

Rows ManagementServer::getModelRows(std::string_view model, json::object filters, json::array columns,
                                    Rows last, std::uint64_t* received_bytes) const {
    Rows rows;
    json::value result;
    {
        // The block ends the reader, with its parser and its hold on the last rows, before the
        // rows are checked; the rows live on through their own shared pointer.
        ModelReader reader(jsonrpc::JsonRpcClientBase::response_parse_options(), std::move(last));
        CountingReader counted(reader, received_bytes);
        result = _rpc["getModel"].read(counted, model_params(model, std::move(filters), std::move(columns)));
        // The reader has rows only once its finish() succeeded, which happens inside read(). They
        // may be the very table passed as `last`.
        rows = reader.rows();
    }
    // Anything but a list is no list of records.
    if (rows == nullptr) as_rows(result, model);
    // The reader keeps a list element that is no record as a row too: [{"id":1}, 5] reads as two
    // rows. Passing each row to row_at brings up the error for the second one here, before a
    // caller gets the table.
    for (std::size_t index = 0; index < rows->size(); ++index) row_at(*rows, index, model);
    return rows;
}

json::value ManagementServer::getModel(Models model, json::object filters, json::array columns) const {
    return getModel(wire_name(model), std::move(filters), std::move(columns));
}

json::value ManagementServer::getCustomProperties() const {
    // Only the view's name is sent, without the filters and columns of the other getModel calls.
    return _call("getModel", json::array{custom_properties});
}

json::value ManagementServer::getMapping(std::string_view name) const {
    return _call("getMapping", json::array{name});
}

json::value ManagementServer::getSystemProperty(std::string_view path) const {
    return _call("getSystemProperty", json::array{path});
}

json::value ManagementServer::getSystemInfo() const { return _call("getSystemInfo", json::array{}); }

json::value ManagementServer::setModel(Models model, json::object fields) const {
    return _set_model(wire_name(model), std::move(fields));
}

json::value ManagementServer::_set_model(std::string_view model, json::object fields) const {
    json::array params;
    params.emplace_back(model);
    params.emplace_back(std::move(fields));
    return _call("setModel", std::move(params));
}

json::value ManagementServer::setCustomProperty(json::object fields) const {
    return _set_model(custom_properties, std::move(fields));
}

json::value ManagementServer::getUserProperty(std::string_view path, std::string_view id) const {
    return _call("getUserProperty", json::array{path, id});
}

namespace {

// The value stands between path and id, while getUserProperty sends the id second.
json::array property_params(std::string_view path, json::value value, std::string_view id) {
    json::array params;
    params.reserve(3);
    params.emplace_back(path);
    params.push_back(std::move(value));
    params.emplace_back(id);
    return params;
}

}  // namespace

json::value ManagementServer::setUserProperty(std::string_view path, json::value value,
                                              std::string_view id) const {
    return _call("setUserProperty", property_params(path, std::move(value), id));
}

json::value ManagementServer::setAccessPointProperty(std::string_view path, json::value value,
                                                     std::string_view id) const {
    return _call("setAccessPointProperty", property_params(path, std::move(value), id));
}

json::value ManagementServer::setAuthorizationPointProperty(std::string_view path, json::value value,
                                                            std::string_view id) const {
    return _call("setAuthorizationPointProperty", property_params(path, std::move(value), id));
}

void ManagementServer::logEvent(std::string_view templ, const json::object& params, Log::Level level,
                                Log::Source source, std::string_view id, Log::Flags flags) const {
    json::array call;
    call.reserve(6);
    call.emplace_back(templ);
    // The object goes as one string: {"a":1} arrives as text, not as a nested object.
    call.emplace_back(json_text(params));
    call.emplace_back(to_int(level));
    call.emplace_back(to_int(source));
    call.emplace_back(id);
    call.emplace_back(to_int(flags));
    // The call blocks until the server answers, and the result is dropped.
    _call("logEvent", std::move(call));
}

void ManagementServer::logEvent(const json::value& message, const json::object& params, const json::value& level,
                                Log::Source source, std::string_view id, Log::Flags flags) const {
    // The same six places as in the other overload. Message and level are copied with the JSON
    // kind they have, so a level given as "2" stays a string instead of passing through to_int.
    _call("logEvent", json::array{message, json::value(json_text(params)), level,
                                  to_int(source), json::value(id), to_int(flags)});
}

}  // namespace quarnsync
