#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace rx::detail {

template <class T>
concept Hashable = requires(const T& value) {
    { std::hash<T>{}(value) } -> std::convertible_to<std::size_t>;
};

// The values a distinct has let through: hashed where T can be hashed,
// otherwise compared one by one.
template <class T>
class SeenSet {
public:
    // True when `value` was not seen before.
    bool insert(const T& value) {
        if constexpr (Hashable<T>) {
            return _hashed.insert(value).second;
        } else {
            if (std::find(_listed.begin(), _listed.end(), value) != _listed.end()) {
                return false;
            }
            _listed.push_back(value);
            return true;
        }
    }

private:
    struct Nothing {};
    [[no_unique_address]] std::conditional_t<Hashable<T>, std::unordered_set<T>, Nothing> _hashed;
    [[no_unique_address]] std::conditional_t<Hashable<T>, Nothing, std::vector<T>> _listed;
};

}  // namespace rx::detail
