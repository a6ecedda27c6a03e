// The command line's one rule for its subcommands: the program's usage, `help`, "unknown
// command" and every `COMMAND --help` are made from the rows of its table (subcommands.h), so a
// subcommand is added in one place. Plain functions over constant rows; callable from any
// thread, though a program calls them once, from main.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/subcommands.h"

namespace tesk::app {

// The exit statuses every subcommand answers with.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// Every subcommand of the program, in the order its usage text lists them.
std::span<const Subcommand> subcommands();

// "usage:\n" followed by the usage of each row of `table`.
std::string usageText(std::span<const Subcommand> table);

// Prints "tesk-ipchange: PROBLEM" (when there is one) and the program's whole usage text on
// standard error; answers kUsage.
int usage(std::string_view problem);

// Prints the error's text on standard error; answers kFailed.
int failed(const Error& e);

// Runs the program's arguments (without the program's name) through `table`. `--version` first
// prints the program's version line; a help switch anywhere after a subcommand prints its usage.
int runCommandLine(const std::vector<std::string>& args,
                   std::span<const Subcommand> table = subcommands());

}  // namespace tesk::app
