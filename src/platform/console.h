// The console seam: reading a password from the operator at the command line without echo, and
// keeping progress lines off the standard output a script reads, declared without naming a
// system. One implementation file per system beside it (console_posix.cpp). Not thread-safe: it
// owns the terminal while it reads, and one password is read at a time.
#pragma once

#include <string>

#include "base/error.h"

namespace tesk {

bool stdinIsTerminal();
// True when standard output is a terminal (a person watches; lines may be redrawn).
bool stdoutIsTerminal();

// Makes the consoles behind standard output and standard error act on escape sequences (on
// Windows, virtual terminal processing, which the classic console leaves off; its mode is put
// back when the program ends) and tells whether standard output now does. False when it is no
// terminal, or a console that refuses (before Windows 10), where an escape would show as text.
// Call once early from the main thread; later calls give the first one's answer.
bool enableTerminalEscapes();

// Shows `prompt` on standard error and reads one line from the terminal with echo switched off.
// Echo comes back on every way out, an interrupt (Ctrl-C) or termination signal included.
Result<std::string> readPasswordFromTerminal(const std::string& prompt);
// The same on the process's controlling terminal, for when standard input carries data.
Result<std::string> readPasswordFromControllingTerminal(const std::string& prompt);

// While alive, whatever the process writes to standard output goes to standard error instead, so
// progress lines of an operation do not mix with the answer a script reads from standard output.
class StdoutToStderr {
 public:
  StdoutToStderr();
  ~StdoutToStderr();
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

// One line from standard input, without its line break; fails at end of input with nothing read.
Result<std::string> readLineFromStdin();

}  // namespace tesk
