// The command line's table: a row per subcommand, each defined beside the handler it names and
// listed in command_line.cpp. Rows are constants, read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesk::app {

struct Subcommand {
  std::string_view name;
  // One line for `help`'s list.
  std::string_view synopsis;
  // The subcommand's part of the program's usage text, as printed: its command lines at two
  // spaces, what they do at six, each line ending in a newline.
  std::string_view usage;
  // Runs the subcommand with the arguments after its name; answers the exit status.
  int (*run)(const std::vector<std::string>& args) = nullptr;
  // Whether the program's leading `--dialog-path PATH` belongs to it: handed on in front of its
  // arguments, refused before any other subcommand.
  bool takesDialogPath = false;
};

// The rows, in the order the program's usage lists them.
extern const Subcommand kCallCommand;
extern const Subcommand kPreCheckCommand;
extern const Subcommand kAccountCommand;
extern const Subcommand kKnownHostsCommand;
extern const Subcommand kCatalogueCommand;
extern const Subcommand kServeCommand;
extern const Subcommand kRunCommand;
extern const Subcommand kPreviewCommand;
extern const Subcommand kRestoreCommand;

// `serve` for the page's program without a console (Windows): nobody sees what it prints, so a
// page it cannot show, or that no browser opens within a minute, ends it with status 1.
int servePageWindow(const std::vector<std::string>& args);

}  // namespace tesk::app
