// `tesk-ipchange run`: the whole change without a window, in the console's order and through the
// same operations the page calls (by name, through the dispatcher), recorded in a change journal
// so that it can go on after a crash (`--resume`). Also `run --list` and `run --record`.
#pragma once

#include <string>
#include <vector>

namespace tesk::app {

// The command's usage text, part of the program's.
extern const char* const kRunUsage;

// Runs `tesk-ipchange run ARGS...`; answers the process's exit status: 0 only when validation
// passed (or, for --list and --record, when the journals could be read), 1 when a step failed,
// the operator stopped the run or a check failed, 2 for a wrong command line.
int runCommand(const std::vector<std::string>& args);

}  // namespace tesk::app
