// The change this program drives, if any: the journal it writes, held from the moment the
// console opens (or a change is resumed) until validation passes, the change is discarded, or
// the operator leaves it. The dispatcher asks it, for every call, whether the call is an item of
// the change (a numbered step, the phase-2 checks, the switch, validation) and then records the
// item's start, the command it sends and its outcome. Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/journal.h"
#include "base/error.h"
#include "ipchange/records.h"

namespace tesk::app {

class ChangeKeeper {
 public:
  // `program` names the front end in journals and locks ("window", "run").
  explicit ChangeKeeper(std::string program, std::filesystem::path folder = journalFolder());

  // A new change of `record`; a change this program held before is left as it stands.
  Result<nlohmann::ordered_json> begin(const ipchange::IPChangeConfig& record);
  // Goes on with change `id`: its journal's view (see journalView).
  Result<nlohmann::ordered_json> resume(std::string_view id);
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
  // A call that writes to a cluster outside the change held (putting a copy back when no change
  // of that cluster is held) runs under the cluster's lock: the lock to keep while it runs
  // (empty when none is needed), or why the call may not run.
  Result<std::shared_ptr<ClusterLock>> lockFor(std::string_view operation,
                                               const nlohmann::ordered_json& args);

  // The record again once discovery has filled it in.
  Status recordFacts(const ipchange::IPChangeConfig& record);

  // The item of the change that a call of `operation` with `args` is, when a change is held.
  std::optional<std::string> itemOf(std::string_view operation,
                                    const nlohmann::ordered_json& args) const;
  // Records an item's start; the call must not run when this fails.
  Status started(std::string_view item);
  void command(std::string_view item, std::string_view shown);
  // Records how the item ended. Validation that passed completes the change and lets go of it.
  void ended(std::string_view item, const workflow::Outcome& outcome);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::shared_ptr<ChangeJournal> journal() const;

  const std::string program_;
  const std::filesystem::path folder_;
  mutable std::mutex mu_;
  std::shared_ptr<ChangeJournal> journal_;
  std::shared_ptr<ClusterLock> restoreLock_;
  std::string restoreChange_;
};

}  // namespace tesk::app
