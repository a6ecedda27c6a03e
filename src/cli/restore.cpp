// `tesk-ipchange restore`: phase 1's copies put back on the cluster of a settings file, in the
// order that undoes the change, through the operation the page's restore calls.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/change_inputs.h"
#include "cli/command_line.h"
#include "cli/subcommands.h"
#include "ipchange/backup.h"
#include "ipchange/restore.h"
#include "ipchange/service.h"
#include "platform/process.h"
#include "workflow/change_keeper.h"
#include "workflow/journal.h"

namespace tesk::app {

namespace {

using namespace cli;
using workflow::ChangeKeeper;

const char* const kRestoreUsage =
    "  tesk-ipchange restore [--yes] [--force] [--stop-services] [--passwords -] [--stamp STAMP]\n"
    "                        SETTINGS\n"
    "      Puts phase 1's copies back, in the order that undoes the change: the database\n"
    "      from its dump, then the Proxy's, the SBC's, the cluster's and the CM's files. The\n"
    "      copies are those the newest change of this cluster made here recorded (with\n"
    "      --stamp, the change whose copies carry that time stamp); a copy whose size or\n"
    "      checksum changed since is not used, nor one that already holds the new addresses\n"
    "      (taken after the change rewrote its file) unless --force. The first copies of a\n"
    "      change are used, named with the change and their time. The database's dump needs\n"
    "      the services stopped: --stop-services runs phase 3 first. Stops at the first copy\n"
    "      that could not be put back and says what was and was not. Services are left as\n"
    "      they are: run phase 5 again to start them. Asks first unless --yes. Exit 0 when\n"
    "      every copy of the change was put back.\n";

// Works in three stages: choose the copies and take hold of the change, say what will and will not
// happen and ask, then put the copies back one by one. From the moment the change is held, each
// return has to pass through keeper.leave(), the declined question and the failed service step
// included.
int restoreCommand(const std::vector<std::string>& args) {
  UndoOptions o;
  if (auto bad = parseUndo("restore", args, o)) return undoUsage(*bad);
  (void)catchQuitRequests();
  Dispatcher d(nullptr, Dispatcher::kWorkers, "restore");
  Caller caller(d);
  auto r = undoRecord("restore", o.settings, o.fromStdin, caller, o.yes ? "--yes" : "");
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
  // The outer loop runs over the undo order, so ids come out in that order however the copies were
  // recorded. The break keeps an id from being added twice when several copies share it: copies
  // recorded as B, A, B under an undo order of A, B give A, B.
  for (const auto& id : ipchange::undoOrder()) {
    for (const auto& c : found->copies) {
      if (c.backupId == id) {
        ids.push_back(id);
        break;
      }
    }
  }
  fmt::print("Restoring the copies of change {}, taken {}, on the cluster of CM {}:\n",
             found->change, found->taken.empty() ? "at an unknown time" : found->taken,
             r->oldIPs.cm);
  for (const auto& c : found->copies) {
    fmt::print("  {:<4} {:<6} {} -> {}\n", c.backupId, c.server, c.copy, c.target);
  }
  // What will not be put back, said before anything is.
  std::vector<std::string> missing;
  // The rest of the undo order: ids and missing together hold each of its entries, and none is in
  // both. A missing copy does not stop the restore of the others, but it does decide the exit code
  // further down.
  for (const auto& id : ipchange::undoOrder()) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) missing.push_back(id);
  }
  for (const auto& id : missing) {
    fmt::print("  {:<4} no copy is recorded: {} is not put back{}\n", id, ipchange::backupName(id),
               id == ipchange::kDatabaseBackup ? " (the database keeps its rows as they are)" : "");
  }
  // The warning about lost rows and stopped services belongs to the dump alone, so a change
  // without a database copy does not show it.
  if (std::find(ids.begin(), ids.end(), ipchange::kDatabaseBackup) != ids.end()) {
    fmt::print(
        "The database's dump overwrites its four tables: rows written since {} are lost. The "
        "cluster's services must be stopped first{}.\n",
        found->taken.empty() ? "the copies were taken" : found->taken,
        o.stopServices ? " (phase 3 stops them now)" : " (phase 3, or --stop-services)");
  }
  // The list and the warning may still sit in the buffer; they have to be on the screen before the
  // operator is asked to agree to them.
  std::fflush(stdout);
  if (!o.yes && !confirm(o.stopServices
                             ? "Stop the services (phase 3), then put these copies back, in this "
                               "order?"
                             : "Are the services stopped? Put these copies back, in this order?")) {
    fmt::print(stderr, "tesk-ipchange restore: not confirmed; nothing was restored\n");
    keeper.leave();
    return kFailed;
  }
  // Phase 3 runs step by step before the first copy is touched, which is why a failure in this
  // block can truthfully report that nothing was restored.
  if (o.stopServices) {
    for (const auto& step : ipchange::serviceStepList()) {
      const auto started = Clock::now();
      // The answer's outcome is used when the call came back with one. Otherwise failedCall builds
      // an outcome from the payload and from whether a stop was asked for, so the printing below
      // handles both cases alike.
      Answer a = caller.call("ExecuteServiceStep", ordered_json::array({*r, step.id}));
      const workflow::Outcome out =
          a.ok && a.outcome ? *a.outcome : workflow::failedCall(a.payload, caller.stopped());
      const bool ok = workflow::goesOn(out.status);
      fmt::print("  {:<9} {:<6} {:<6} {:>8}  {}\n",
                 out.status == workflow::ItemState::Warning ? "warning"
                 : ok                                       ? "ok"
                                                            : "FAILED",
                 step.id, step.server, seconds(Clock::now() - started), out.message);
      // A stop asked for while a step was running ends the command here even if that step
      // succeeded, so neither the next step nor the restore begins.
      if (!ok || caller.stopped()) {
        if (!out.error.empty()) fmt::print("      {}\n", out.error);
        fmt::print("The services could not be stopped: nothing was restored.\n");
        keeper.leave();
        return kFailed;
      }
    }
  }
  // A change with a missing copy can no longer end in kOk. With one of five copies unrecorded and
  // the other four put back, the command still returns kFailed and lists the fifth as having no
  // copy.
  int status = missing.empty() ? kOk : kFailed;
  std::vector<std::string> putBack;
  std::vector<std::string> notPutBack;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    const auto started = Clock::now();
    // The operation takes the record, the backup's id and the force flag. This is the last use of
    // the options in the loop body: the outcome declared next is also named o and hides them until
    // the body ends.
    Answer a = caller.call("RestoreBackup", ordered_json::array({*r, id, o.force}));
    // What the restore came to, as the step handed it up; a call that gave no answer failed.
    const workflow::Outcome o =
        a.ok && a.outcome ? *a.outcome : workflow::failedCall(a.payload, caller.stopped());
    // Stricter than the service steps above, where goesOn decides: here a warning counts as not
    // put back and ends the loop.
    const bool ok = o.status == workflow::ItemState::Success;
    std::string server;
    for (const auto& c : found->copies) {
      if (c.backupId == id) server = c.server;
    }
    // When the call itself failed, the payload is the text to show; the outcome's message is used
    // only for a call that was answered.
    fmt::print("  {:<9} {:<6} {:<6} {:>8}  {}\n", ok ? "ok" : "FAILED", ipchange::restoreId(id),
               server, seconds(Clock::now() - started), a.ok ? o.message : a.payload);
    if (!ok && a.ok && !o.error.empty()) fmt::print("      {}\n", o.error);
    std::fflush(stdout);
    (ok ? putBack : notPutBack).push_back(ipchange::restoreId(id));
    // The order undoes the change: files put back over a database left new (or the other way)
    // would be the half-changed cluster the restore is there to end.
    if (!ok || caller.stopped()) {
      status = kFailed;
      // The copies not yet tried are listed with the failed one. With five ids and a failure at i
      // = 1, putBack holds the first, and notPutBack holds the second followed by the third,
      // fourth and fifth.
      for (size_t k = i + 1; k < ids.size(); ++k) notPutBack.push_back(ipchange::restoreId(ids[k]));
      break;
    }
  }
  // The restore calls are over, so the change is let go before the summary is printed.
  keeper.leave();
  if (status == kOk) {
    fmt::print("Every copy was put back.\n");
  } else {
    fmt::print("Not every copy was put back. Put back: {}. Not put back: {}.\n",
               putBack.empty() ? "none" : fmt::format("{}", fmt::join(putBack, ", ")),
               fmt::format("{}", fmt::join(
                                     [&] {
                                       // Joins the two reasons for a copy not being back: those
                                       // that failed or were not reached, then those never
                                       // recorded, which carry "(no copy)" so the operator does
                                       // not look for a failure.
                                       std::vector<std::string> all = notPutBack;
                                       for (const auto& id : missing)
                                         all.push_back(
                                             fmt::format("{} (no copy)", ipchange::restoreId(id)));
                                       return all;
                                     }(),
                                     ", ")));
  }
  fmt::print(
      "Services were left {}: run phase 5 (restart) to start them. The switch to the new "
      "addresses and the watchdogs' state are not undone.\n",
      o.stopServices ? "stopped" : "as they are");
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
