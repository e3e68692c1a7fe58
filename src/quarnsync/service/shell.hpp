#pragma once

#include <string_view>

namespace quarnsync {

// Shown in the start banner and every error line of the shell, and the
// version under which the extension registers with the server.
inline constexpr std::string_view service_version = "1.1.6";

// Runs the synchronisation service from its command line to its end and
// returns the exit status: 0 after an orderly end, an interrupt or a stop
// (SIGTERM), 1 after a failure, 2 when the command line is rejected.
int run_service(int argc, char** argv);

}  // namespace quarnsync
