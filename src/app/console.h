// Reading a password from the operator at the command line. Not thread-safe (it owns the
// terminal while it reads).
#pragma once

#include <string>

#include "core/error.h"

namespace tesk::app {

bool stdinIsTerminal();

// Shows `prompt` on standard error and reads one line from the terminal with echo switched off.
Result<std::string> readPasswordFromTerminal(const std::string& prompt);

// One line from standard input, without its line break; fails at end of input with nothing read.
Result<std::string> readLineFromStdin();

}  // namespace tesk::app
