#pragma once

#include "quarnsync/pipeline/pipeline_statistics.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/service/log.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// Preparations that run again only when an input changed.
namespace quarnsync {

// Two emissions of a stream carry the same input when they share the value,
// or, for a plain JSON value, when it is written the same.
template <class T>
bool same_input(const std::shared_ptr<T>& left, const std::shared_ptr<T>& right) {
    return left == right;
}
inline bool same_input(const boost::json::value& left, const boost::json::value& right) {
    return json_same(left, right);
}

// `function` over inputs of types `Inputs...`, computed again only when some
// input is not the same as at the last call; otherwise the last result is
// given again. A model refetched unchanged is passed on as the very value of
// the last fetch, so nothing that depends only on unchanged models is
// prepared or assembled again. A call that fails is not remembered.
//
// `logged` are the DEBUG lines the function writes as it runs. A result
// given again writes them too: operators follow each batch through its steps
// by these lines, whether a step had anything to do or not.
template <class... Inputs, class Function>
auto memoized(std::initializer_list<std::string_view> logged, Function function) {
    using Result = std::decay_t<std::invoke_result_t<const Function&, const Inputs&...>>;
    struct Last {
        std::tuple<Inputs...> inputs;
        Result result;
    };
    auto last = std::make_shared<std::optional<Last>>();
    return [function = std::move(function), last,
            logged = std::vector<std::string_view>(logged)](const Inputs&... inputs) -> Result {
        if (*last) {
            const bool same = std::apply(
                [&](const Inputs&... before) { return (same_input(before, inputs) && ...); }, (*last)->inputs);
            if (same) {
                for (const std::string_view line : logged) log::debug(line);
                return (*last)->result;
            }
        }
        const auto began = std::chrono::steady_clock::now();
        Result result = std::invoke(function, inputs...);
        if (!logged.empty()) {
            PipelineStatistics::process().computed(
                logged.front(), std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        }
        last->emplace(Last{std::tuple<Inputs...>(inputs...), result});
        return result;
    };
}

}  // namespace quarnsync
