#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace rx::detail {

// What an operator's own function gave for one value: its result, or the
// failure it threw (never both).
template <class R>
struct Outcome {
    std::optional<R> result;
    std::exception_ptr failure;
};

template <class Function, class T>
auto outcome_of(const Function& function, const T& value) {
    Outcome<std::decay_t<std::invoke_result_t<const Function&, const T&>>> outcome;
    try {
        outcome.result.emplace(std::invoke(function, value));
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    return outcome;
}

}  // namespace rx::detail
