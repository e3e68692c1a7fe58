#pragma once

#include <exception>
#include <string>

namespace quarnsync {

// The failure's message; empty when it carries none.
std::string failure_message(const std::exception_ptr& failure);

// What the log shows after an error line at DEBUG: the failure's type and
// message, then those of each failure nested in it, one per line. Control
// characters of the messages are escaped, so that each keeps to its line.
std::string failure_trace(const std::exception_ptr& failure);

}  // namespace quarnsync
