#pragma once

#include "quarnsync/service/command_line.hpp"

#include <ostream>

namespace quarnsync {

// quarnsync --check: a look at the site before the service meets it. Connects
// to the server with the service's settings, checks its version, fetches
// every model, prepares and assembles the datasets as the service does, and
// checks each controller host as a delivery would (a valid host, one access
// point per host, a password). Writes a summary per controller to `out`,
// every problem with the text a delivery would report. Registers nothing,
// delivers nothing and writes nothing to the server. Failures that end the
// check (the server cannot be reached, refuses the credentials or is too
// old, the data cannot be assembled) get the service's error line on the log.
//
// Returns the exit status: 0 when no problem was found, 1 otherwise.
int run_check(const CommandLineSettings& settings, std::ostream& out);

}  // namespace quarnsync
