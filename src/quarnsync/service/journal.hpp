#pragma once

#include "quarnsync/service/settings.hpp"

namespace quarnsync {

// True when standard error is a stream of systemd's journal: systemd names
// that stream's device and inode in JOURNAL_STREAM ("DEVICE:INODE"). A service
// whose standard error was redirected elsewhere inherits the variable all the
// same, which is why the stream itself is compared.
bool standard_error_is_journal(const Environment& environment = process_environment);

}  // namespace quarnsync
