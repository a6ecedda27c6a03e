// tesk-ipchange: the window's operations without the window, for scripts and tests, and the
// management of the accounts accepted at login. The entry sets up what the process needs
// whatever it runs, then hands its arguments to the command line's table.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/command_line.h"
#include "cli/subcommands.h"
#include "core/log.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/process.h"
#include "ssh/executor_pool.h"
#include "ssh/known_hosts.h"

int main(int argc, char** argv) {
  // Passwords pass through this process's memory: no core file, no debugger of the same user.
  if (auto kept = tesk::keepMemoryPrivate(); !kept) {
    fmt::print(stderr, "tesk-ipchange: warning: {}\n", kept.error().text());
  }
  std::vector<std::string> args = tesk::programArguments(argc, argv);
  // Before anything is printed: a Windows console shows escape sequences as text until asked.
  (void)tesk::enableTerminalEscapes();
  // Operations reuse the servers' connections for a short idle time; whatever is open is closed
  // (and the servers told so) when the program ends by returning from here.
  tesk::ssh::setConnectionReuse(true);
  struct CloseConnectionsAtEnd {
    ~CloseConnectionsAtEnd() { tesk::ssh::closeAllConnections(); }
  } closeConnectionsAtEnd;
#ifdef TESK_PAGE_WINDOW_PROGRAM
  // The page's program for Windows, started from a shortcut without a console: it shows the page
  // in an app window, and a message box when it cannot. Its `serve` is the one for a program
  // nobody watches.
  if (args.empty()) {
    tesk::setupLogging();
    // The page's connection test shows a new host key's fingerprint before any password goes out.
    tesk::ssh::setFirstUse(tesk::ssh::FirstUse::Confirm);
    const int status = tesk::app::servePageWindow({"--app"});
    if (status != tesk::app::kOk) {
      tesk::tellOperator(
          "The page could not be shown. The day's log in %TEMP% (tesk-rovoruvodurodu-DATE.log) "
          "says why; `tesk-ipchange.exe serve` in a Command Prompt prints the page's address.");
    }
    return status;
  }
  std::vector<tesk::app::Subcommand> table(tesk::app::subcommands().begin(),
                                           tesk::app::subcommands().end());
  for (auto& c : table) {
    if (c.name == tesk::app::kServeCommand.name) c.run = &tesk::app::servePageWindow;
  }
  return tesk::app::runCommandLine(args, table);
#else
  return tesk::app::runCommandLine(args);
#endif
}
