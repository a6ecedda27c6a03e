// The parts of the console seam that need no system call, shared by every system.
#include <iostream>
#include <string>

#include "platform/console.h"

namespace tesk {

Result<std::string> readLineFromStdin() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (line.empty()) return fail("no password given on standard input");
  }
  // A file written on Windows ends its lines with CR LF; the CR is not part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tesk
