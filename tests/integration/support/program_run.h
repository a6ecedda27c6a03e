// Runs the built command-line program the way a script would: arguments, standard input from a
// file (never a terminal), standard output and error captured, and a time limit after which the
// run is killed and the test fails. Started with posix_spawn, since the test process runs sshd
// fixture threads. Callable from any test thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tesk::testing {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  bool timedOut = false;
  std::string out;
  std::string err;
};

// The tesk-ipchange program beside this test binary.
std::filesystem::path programPath();

// Runs `prefix` + the program + `args`. `env` entries (NAME=VALUE) replace those variables of
// this process for the child.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::string>& env, std::chrono::seconds timeout,
                      const std::vector<std::string>& prefix = {});

}  // namespace tesk::testing
