// The door's side of the change's mark on the CM (ipchange/cluster_mark.h). A change the door
// begins is marked there first, and refused while the mark names a change made elsewhere; a
// change it goes on with is checked to be the one the mark names (and marked again when the mark
// is gone) before its next step runs; a change it closes has its mark removed, through the record
// (with its passwords) the door last had for that change. The keeper knows no server: this object
// sets the keeper's hook for changes it closes, and takes it back when it goes.
// Owned by the door beside its keeper, which it must not outlive. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ipchange/cluster_mark.h"
#include "ipchange/records.h"
#include "ssh/executor.h"
#include "workflow/change_keeper.h"

namespace tesk::app {

class ChangeMarks {
 public:
  // `program` names the front end in the mark, as the keeper names it in journals.
  ChangeMarks(workflow::ChangeKeeper& keeper, std::string program,
              ssh::ExecutorFactory factory = ssh::NewExecutor);
  ~ChangeMarks();
  ChangeMarks(const ChangeMarks&) = delete;
  ChangeMarks& operator=(const ChangeMarks&) = delete;

  // A new change of `record`'s cluster, begun in the keeper once the CM's mark allows it and
  // marked there with the new change's id: the journal's view, as the keeper answers it. Refused,
  // with no change begun, while the mark names a change made elsewhere (who holds it, and how to
  // remove a mark left behind), or one unfinished here, or when the mark cannot be read; a change
  // whose mark cannot be written is closed as discarded at once, before any step.
  Result<workflow::JournalView> begin(const ipchange::IPChangeConfig& record);
  // Change `id` was taken over in the keeper without a record at hand (the page's resume): its
  // mark is checked with the record of its next step, before that step runs.
  void resumed(std::string_view id);
  // Before an item of the change held runs with `record`: the check resumed() asked for, once;
  // the record is kept for removing the mark when the change closes.
  Status beforeStep(const ipchange::IPChangeConfig& record);
  // Going on with change `id`: refused unless the CM's mark names it; a missing mark, or one left
  // behind by a change closed here, is replaced by this change's.
  Status goOn(std::string_view id, const ipchange::IPChangeConfig& record);
  // The record to remove change `id`'s mark with when it closes, for a door that closes a change
  // it runs no step of (run --abandon).
  void remember(std::string_view id, const ipchange::IPChangeConfig& record);
  // Why the mark of the change closed last could not be removed; nothing when it was, or when no
  // record was at hand for it (the mark is then left, stale from this machine's view).
  std::optional<std::string> leftBehind() const;

 private:
  void closed(std::string_view id);
  std::optional<workflow::ChangeState> stateHere(std::string_view id) const;
  ipchange::ClusterMark markOf(std::string_view id, const ipchange::IPChangeConfig& record) const;

  workflow::ChangeKeeper& keeper_;
  const std::string program_;
  const ssh::ExecutorFactory factory_;
  // One check or take at a time: two steps of a pair must not both find the mark missing.
  std::mutex checkMu_;
  mutable std::mutex mu_;
  std::string change_;
  std::optional<ipchange::IPChangeConfig> record_;
  std::string unchecked_;
  std::optional<std::string> leftBehind_;
};

}  // namespace tesk::app
