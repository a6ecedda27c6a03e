// The change this program drives, if any: the journal it writes, held from the moment the
// console opens (or a change is resumed) until the item that completes the change succeeds
// (validation), the change is discarded, or the operator leaves it. The dispatcher asks it, for
// every call, whether the call is an item of the change's plan and then records the item's
// start, the command it sends and its outcome. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "workflow/journal.h"
#include "workflow/outcome.h"
#include "workflow/plan.h"

namespace tesk::workflow {

class ChangeKeeper {
 public:
  // `program` names the front end in journals and locks ("window", "run"); `plan` is the
  // change's, and outlives the keeper.
  ChangeKeeper(std::string program, const Plan& plan,
               std::filesystem::path folder = journalFolder());

  // A new change of `cluster`, `record` as the journal keeps it (without any password); a change
  // this program held before is left as it stands.
  Result<JournalView> begin(std::string_view cluster, const nlohmann::ordered_json& record);
  // Goes on with change `id`: its journal's view (see journalView).
  Result<JournalView> resume(std::string_view id);
  // Marks change `id` discarded (it needs its lock, so one another program drives is refused).
  Status discard(std::string_view id);
  // Lets go of the change this program holds, unfinished.
  void leave();
  // Holds the lock of `cluster` until leave(), outside any change, for putting back the copies
  // that change `change` recorded (a restore once that change has completed). Refused while
  // another program drives the cluster.
  Status holdForRestore(std::string_view cluster, std::string change);
  // The change whose recorded copies a restore or a comparison uses: the change held, or the one
  // named to holdForRestore; empty for the newest of the cluster.
  std::string copiesOf() const;
  // A call that writes to `cluster` outside the change held (putting a copy back when no change
  // of that cluster is held) runs under the cluster's lock: the lock to keep while it runs
  // (empty when the change held is of that cluster), or why the call may not run.
  Result<std::shared_ptr<ClusterLock>> lockFor(std::string_view cluster);

  // The record again (without any password) once discovery has filled it in.
  Status recordFacts(const nlohmann::ordered_json& record);

  // The item of the change that a call of `operation` (for step `stepId`, if it names one) is,
  // when a change is held.
  std::optional<std::string> itemOf(std::string_view operation, std::string_view stepId) const;
  // Records an item's start; the call must not run when this fails.
  Status started(std::string_view item);
  void command(std::string_view item, std::string_view shown);
  // Records how the item ended. The completing item's success completes the change and lets go
  // of it, when every other item of the plan is done or was passed over by the operator's
  // choice; otherwise the change stays unfinished (completed with failures) and held.
  void ended(std::string_view item, const Outcome& outcome);
  // Records that the operator chose to pass over `item` of the change held.
  Status skipped(std::string_view item);
  // Records in the change held how first-use host keys are taken, and a key trusted before it
  // logged in (ChangeJournal::firstUseRule, hostKeyTrusted).
  Status firstUseRule(std::string_view rule, std::string_view by);
  Status hostKeyTrusted(std::string_view address, std::string_view keyType,
                        std::string_view fingerprint, std::string_view by);
  // Journal `id` as it stands, read with the plan.
  Result<Journal> read(std::string_view id) const;

  const std::filesystem::path& folder() const { return folder_; }
  const Plan& plan() const { return plan_; }

  // Called with a change's id once its journal is closed here (completed by ended(), or
  // discarded), on the thread that closed it, after the keeper has let go of it: the door takes
  // away what marks the change elsewhere (the workflow knows no server). Set it before the first
  // call that may close a change.
  void onClosed(std::function<void(std::string_view change)> hook);

 private:
  std::shared_ptr<ChangeJournal> journal() const;
  void closed(std::string_view id);

  const std::string program_;
  const Plan& plan_;
  const std::filesystem::path folder_;
  mutable std::mutex mu_;
  std::shared_ptr<ChangeJournal> journal_;
  std::shared_ptr<ClusterLock> restoreLock_;
  std::string restoreChange_;
  std::function<void(std::string_view)> onClosed_;
};

}  // namespace tesk::workflow
