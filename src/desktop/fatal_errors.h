// Window-system failures end the program quietly: the error goes to the log as "Error: ..."
// and the process exits with status 0, whether Qt fails to start (no display, no platform
// plugin) or the web view's renderer dies while running. Thread-safe.
#pragma once

#include <string_view>

namespace tesk::desktop {

// Routes Qt's fatal messages to the log and a status-0 exit; other messages keep Qt's default
// handling. Call before the QApplication is created so start-up failures are caught too.
void catchWindowSystemErrors();

// Writes "Error: <text>" to the log.
void logWindowSystemError(std::string_view text);

}  // namespace tesk::desktop
