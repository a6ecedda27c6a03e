// `tesk-ipchange restore`: phase 1's copies put back on the cluster of a settings file, in the
// order that undoes the change, through the operation the page's restore calls.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/change_inputs.h"
#include "cli/command_line.h"
#include "cli/subcommands.h"
#include "ipchange/restore.h"
#include "platform/process.h"
#include "workflow/change_keeper.h"
#include "workflow/journal.h"

namespace tesk::app {

namespace {

using namespace cli;
using workflow::ChangeKeeper;

const char* const kRestoreUsage =
    "  tesk-ipchange restore [--yes] [--passwords -] [--stamp STAMP] SETTINGS\n"
    "      Puts phase 1's copies back, in the order that undoes the change: the database\n"
    "      from its dump, then the Proxy's, the SBC's, the cluster's and the CM's files. The\n"
    "      copies are those the newest change of this cluster made here recorded (with\n"
    "      --stamp, the change whose copies carry that time stamp); a copy whose size or\n"
    "      checksum changed since is not used. Services are left as they are: run phase 5\n"
    "      again to start them. Asks first unless --yes. Exit 0 when every copy was put back.\n";

int restoreCommand(const std::vector<std::string>& args) {
  UndoOptions o;
  if (auto bad = parseUndo("restore", args, o)) return undoUsage(*bad);
  (void)catchQuitRequests();
  Dispatcher d(nullptr, Dispatcher::kWorkers, "restore");
  Caller caller(d);
  auto r = undoRecord("restore", o.settings, o.fromStdin, caller);
  if (!r) return kFailed;
  ChangeKeeper& keeper = d.Change();
  auto found =
      workflow::findCopies(keeper.folder(), keeper.plan(), ipchange::clusterOf(*r), "", o.stamp);
  if (!found) {
    fmt::print(stderr, "tesk-ipchange restore: {}\n", found.error().text());
    return kFailed;
  }
  // The restore is recorded in the change's journal while that change is unfinished. Either
  // way it holds the cluster's lock from here to the end, so that no other program drives the
  // cluster while its files are put back.
  bool unfinished = false;
  if (auto open = workflow::unfinishedJournals(keeper.folder()); open) {
    for (const auto& s : *open) unfinished = unfinished || s.id == found->change;
  }
  if (unfinished) {
    if (auto resumed = keeper.resume(found->change); !resumed) {
      fmt::print(stderr, "tesk-ipchange restore: {}\n", resumed.error().text());
      return kFailed;
    }
  } else if (auto held = keeper.holdForRestore(ipchange::clusterOf(*r), found->change); !held) {
    fmt::print(stderr, "tesk-ipchange restore: {}\n", held.error().text());
    return kFailed;
  }
  std::vector<std::string> ids;
  for (const auto& id : ipchange::undoOrder()) {
    for (const auto& c : found->copies) {
      if (c.backupId == id) {
        ids.push_back(id);
        break;
      }
    }
  }
  fmt::print("Restoring the copies of change {} on the cluster of CM {}:\n", found->change,
             r->oldIPs.cm);
  for (const auto& c : found->copies) {
    fmt::print("  {:<4} {:<6} {} -> {}\n", c.backupId, c.server, c.copy, c.target);
  }
  std::fflush(stdout);
  if (!o.yes && !confirm("Put these copies back, in this order? Services are left as they are.")) {
    fmt::print(stderr, "tesk-ipchange restore: not confirmed; nothing was restored\n");
    keeper.leave();
    return kFailed;
  }
  int status = kOk;
  for (const auto& id : ids) {
    const auto started = Clock::now();
    Answer a = caller.call("RestoreBackup", ordered_json::array({*r, id}));
    // What the restore came to, as the step handed it up; a call that gave no answer failed.
    const workflow::Outcome o =
        a.ok && a.outcome ? *a.outcome : workflow::failedCall(a.payload, caller.stopped());
    const bool ok = o.status == workflow::ItemState::Success;
    std::string server;
    for (const auto& c : found->copies) {
      if (c.backupId == id) server = c.server;
    }
    fmt::print("  {:<9} {:<6} {:<6} {:>8}  {}\n", ok ? "ok" : "FAILED", ipchange::restoreId(id),
               server, seconds(Clock::now() - started), a.ok ? o.message : a.payload);
    if (!ok && a.ok && !o.error.empty()) fmt::print("      {}\n", o.error);
    std::fflush(stdout);
    if (!ok) status = kFailed;
    if (caller.stopped()) {
      status = kFailed;
      break;
    }
  }
  keeper.leave();
  fmt::print(
      "{}\nServices were left as they are: run phase 5 (restart) to start them. The "
      "switch to the new addresses and the watchdogs' state are not undone.\n",
      status == kOk ? "Every copy was put back." : "Not every copy was put back.");
  return status;
}

}  // namespace

const Subcommand kRestoreCommand{
    .name = "restore",
    .synopsis = "Puts phase 1's copies back on a cluster",
    .usage = kRestoreUsage,
    .run = &restoreCommand,
};

}  // namespace tesk::app
