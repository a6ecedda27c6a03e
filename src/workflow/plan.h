// A change's plan as data: its items in the order the console runs them, each with the operation
// that runs it, its pause, and how it is run (beside another, after the operator's yes); then the
// restores beside the plan, one for each item that makes copies, in the order that undoes the
// change. The change's own builder fills it in; the journal, the change keeper and the runners
// read it and name no item of their own. A plain value; read-only once built, so any thread may
// read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesk::workflow {

// A step as its phase's table lists it for the console and the plan.
struct ListedStep {
  std::string id;
  // The key the page names the step's texts by.
  std::string key;
  // The server it runs on; empty for a step that needs none.
  std::string server;
  // The pause the backend makes after the step (for a wait, the wait itself).
  int pauseSeconds = 0;
  // The next step, started beside this one (empty: none).
  std::string runsWith;
  // The operator confirms before it runs.
  bool askBefore = false;
};

struct PlanItem {
  std::string id;
  // The console's phase: 0 for an item before the first.
  int phase = 0;
  // "CM", "SBC", "Proxy", "Hub", or "-" for an item of several servers or none.
  std::string server;
  // The operation that runs it (empty for an item the runner does itself, such as discovery).
  std::string operation;
  // The pause the operation makes after the item (for a wait, the wait itself).
  int pauseSeconds = 0;
  // The next item, started beside this one rather than after it (empty: none).
  std::string runsWith;
  // The operator confirms before it runs: it stops or switches something.
  bool askBefore = false;
  // It makes copies that a restore can put back (see Plan::restores).
  bool makesCopies = false;
  // Its success completes the change.
  bool completes = false;
};

// Putting back the copies of one item; an item of the change beside the plan.
struct RestoreItem {
  std::string id;
  std::string undoes;  // the item whose copies it puts back
  std::string operation;
  // The items whose work putting these copies back takes away (those that rewrite what they are
  // copies of): after the restore they are to be run again.
  std::vector<std::string> reverts = {};
};

struct Plan {
  std::vector<PlanItem> items;
  // In the order that undoes the change.
  std::vector<RestoreItem> restores;

  // The plan's item of that id, or null.
  const PlanItem* find(std::string_view id) const;
  // The restore of that id, or null.
  const RestoreItem* findRestore(std::string_view id) const;
  // The restore that puts back `undone`'s copies, or null.
  const RestoreItem* restoreOf(std::string_view undone) const;
  // The item whose success completes the change, or null.
  const PlanItem* completing() const;
  // The item a call runs, or empty when it runs none: with a step's id, the item of that id run
  // by `operation` (or the restore of that item's copies); without, the one item `operation`
  // runs, when it runs exactly one.
  std::string itemOf(std::string_view operation, std::string_view stepId) const;
};

// The plan as the page reads it (the page's generated catalogue holds it).
void to_json(nlohmann::ordered_json& j, const PlanItem& item);
void to_json(nlohmann::ordered_json& j, const RestoreItem& item);
void to_json(nlohmann::ordered_json& j, const Plan& plan);

}  // namespace tesk::workflow
