#pragma once

#include <stdexcept>

namespace quarnsync {

// The server cannot serve this system: it reports no usable software version,
// or one that is too old.
class ServerVersionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A controller's answer lacks a member that its handling needs, or holds one
// of the wrong kind. Retried like any failed delivery.
class ControllerAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Neither the access point nor the deployment gives a password for the controller.
class ControllerPasswordMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quarnsync
