// Helpers the POSIX files of the platform seam share: finding a program on PATH and starting it
// without a shell, its arguments handed over as they are. POSIX only; included by *_posix.cpp
// alone (child_posix.cpp has no Windows twin, as win32_text.h has no POSIX one).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tesk::posix {

// The full path of the executable `name` in the first folder of PATH that holds one. Only
// absolute folders count: an empty or relative entry would pick a program from whatever the
// working folder happens to be.
std::optional<std::string> findProgram(std::string_view name);

struct ChildOutcome {
  int exitCode = -1;  // -1 when a signal ended it
  int signal = 0;
  std::string out;  // standard output, at most the first 1 MiB
  std::string err;  // standard error, at most the first 64 KiB
};

// Runs `path` with `args` (args[0] is the name it sees) and waits for it to end: standard input
// from /dev/null, standard output and error collected. The child inherits no descriptor of this
// process but those three, and starts with default signal handling and nothing blocked.
Result<ChildOutcome> runAndCollect(const std::string& path, const std::vector<std::string>& args);

// Starts `path` with `args` in a session of its own (so neither a Ctrl-C at the terminal nor the
// terminal closing reaches it), standard input, output and error on /dev/null, no other descriptor
// of this process, and returns at once. A thread of this process reaps it when it ends, so it
// leaves no zombie; when this process ends first, the child simply goes on.
Result<pid_t> startDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace tesk::posix
