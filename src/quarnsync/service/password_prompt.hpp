#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quarnsync {

// The password could not be asked for: no controlling terminal, or the input ended.
class PasswordPromptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Shows `prompt` on the controlling terminal and reads one line without echo;
// the line end is not part of the result. The terminal's settings are restored
// on every way out; an interrupt while typing is passed on once they are.
std::string prompt_password(std::string_view prompt = "Password: ");

}  // namespace quarnsync
