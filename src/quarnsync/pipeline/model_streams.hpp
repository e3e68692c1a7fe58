#pragma once

#include "quarnsync/records/records.hpp"
#include "rx/observable.hpp"
#include "vantic/rpc.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

// The front of the data pipeline after the change batching: one fetch stream
// per observed model.
namespace quarnsync {

// One blocking getModel call: logs "Data fetching: %s" at DEBUG, then asks the
// server for the model's rows with `filters` and `columns` (all columns when
// empty) and returns them as sent; a DataError when the result is no list of
// records. Rows written exactly as the `last` ones come back as those.
Rows fetch(const vantic::RpcWrapper& rpc, std::string_view model_name, const boost::json::object& filters = {},
           const boost::json::array& columns = {}, Rows last = nullptr);

// The shared stream of one model's rows: fetched once when the pipeline starts
// and once again for every batch of `event_stream` that names the model,
// however many subscribers there are. A failing fetch, or a result that is not
// a list of records, is the stream's error. Rows written exactly as those of
// the last fetch are passed on as the last fetch's value, so its consumers
// see by identity that the model did not change.
rx::Observable<Rows> create_model_stream(const rx::Observable<std::string>& event_stream, vantic::RpcWrapper rpc,
                                         std::string model_name, boost::json::object filters = {},
                                         boost::json::array columns = {});

}  // namespace quarnsync
