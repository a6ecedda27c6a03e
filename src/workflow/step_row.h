// One row of a phase's step table, the one shape every phase's table takes: what the console
// lists (ID, name, server, text key, pause) and what the phase forms the step's command from. A
// phase fills the fields its commands use and leaves the others empty; a group step's row holds
// its members' rows. Plain values; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workflow/plan.h"

namespace tesk::workflow {

struct StepRow {
  std::string id;
  std::string name;
  // The server it runs on, as the change names it; empty for a step that needs none.
  std::string server;
  // The key the page names the step's texts by; a member of a group step has none.
  std::string key = {};
  // The pause after the step (for a step without a server, the wait itself).
  int waitSec = 0;

  // What the command is formed from.
  // The command as the table gives it (sent after "sudo " unless `noSudo`), or the template the
  // phase fills in.
  std::string command = {};
  // The command carries its own "sudo" where it needs one.
  bool noSudo = false;
  // Sent on the same connection once `command` succeeded (the copy of a dump out of its
  // container).
  std::string followUp = {};
  // Written to the command's standard input (the option file that carries the database
  // password, for instance).
  std::string input = {};
  // What the command rewrites, a file or a table: the members of a group step that rewrite the
  // same thing on the same server run one after another.
  std::string target = {};
  // The value the command replaces, the one it writes, and whose they are (for the names of the
  // values' rules and for error texts).
  std::string oldValue = {};
  std::string newValue = {};
  std::string whose = {};

  // A group step's members: the course runs and tallies them as this one step.
  std::vector<StepRow> members = {};
};

// The row of that ID (compared byte for byte), or null; it points into `rows`.
const StepRow* findRow(const std::vector<StepRow>& rows, std::string_view id);

// The rows as the console lists them: none runs beside another or asks first.
std::vector<ListedStep> listed(const std::vector<StepRow>& rows);

}  // namespace tesk::workflow
