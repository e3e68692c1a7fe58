#pragma once

#include <optional>
#include <string>

namespace quarnsync {

// The certificates the controllers are checked against: the system's, or
// those of the configured CA file as it read at start or at the last reload
// that found it usable. The content is kept in memory of the process, so that
// a file renewed, broken or removed later changes nothing until a reload.
class ControllerTrust {
public:
    // Without a file, the system's trusted certificates.
    explicit ControllerTrust(std::optional<std::string> ca_file);
    ~ControllerTrust();
    ControllerTrust(const ControllerTrust&) = delete;
    ControllerTrust& operator=(const ControllerTrust&) = delete;

    // The file as configured, for texts that reach the operator.
    const std::optional<std::string>& ca_file() const { return _ca_file; }
    // What the transports read as their file of trusted certificates; absent
    // for the system's.
    const std::optional<std::string>& verify() const { return _verify; }

    // Reads the file again. Empty when the new content is in force; else why
    // it cannot be used, and the trust in force stays as it was.
    std::optional<std::string> reload();

private:
    std::optional<std::string> _ca_file;
    std::optional<std::string> _verify;
    // The descriptors holding the content in force and the one before it: a
    // call still under way when a reload comes may open the earlier one.
    int _snapshot = -1;
    int _previous_snapshot = -1;
};

// Why the text cannot serve as a file of trusted certificates (no
// certificate in it, or one that does not parse); empty when it can.
std::optional<std::string> certificate_problem(const std::string& content);

}  // namespace quarnsync
