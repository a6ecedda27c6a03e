// The command line's work on the change's mark on the CM (app/change_marks.h): `run --abandon ID`
// closes a change and removes its mark, and `run --clear-mark SETTINGS` removes a mark that a
// change left behind (its program killed, its CM out of reach when it closed, its journal on
// another machine). Each reaches the CM alone, so only the CM's login is asked for. For the
// program's main thread.
#pragma once

#include <string>

namespace tesk::app {

struct MarkCliOptions {
  // The settings file (for --abandon: optional, lending the CM's password).
  std::string settings;
  bool yes = false;
  bool passwordsFromStdin = false;
};

// Closes unfinished change `id` as discarded (recorded in its journal), then removes its mark
// from the CM, whose login the journal's record and `o` give. The change stays closed when the
// mark cannot be removed, which is then said with how to remove it. Exit status: 0 once closed.
int abandonCommand(const std::string& id, const MarkCliOptions& o);

// Shows the mark on the CM of the settings' cluster and removes it once confirmed (or with
// `yes`), saying whose it was; refuses a mark of a change unfinished on this machine (closing
// that change removes it). Exit status: 0 when the CM holds no mark any more.
int clearMarkCommand(const MarkCliOptions& o);

}  // namespace tesk::app
