#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quarnsync {

// Deep equality with the meaning of boost::json's ==: objects are equal when
// they hold the same keys with equal values in any order, arrays element by
// element, numbers only within the integers (1 and 1.0 differ, an int64 and a
// uint64 of the same number are equal).
//
// Boost.JSON 1.81's object == copies every member it visits, at every level,
// which makes comparing a large dataset slower than building it; this one
// copies nothing. Use it wherever datasets are compared.
bool json_equal(const boost::json::value& left, const boost::json::value& right) noexcept;
bool json_equal(const boost::json::object& left, const boost::json::object& right) noexcept;

}  // namespace quarnsync
