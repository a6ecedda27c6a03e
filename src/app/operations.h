// The operation registry: every operation a front end calls by name, bound to the function that
// serves it (in the unit that owns the work, or here when the operation needs the door's context)
// with its typed arguments and result, and with what the door does around it: whether a call is
// an item of the change it drives (for the journal) and whether it must hold a cluster's lock.
// The door (the dispatcher) parses a call's arguments and hands them to an entry, which decodes
// them into its declared types, runs and encodes the answer. The table is built once and only
// read after; any thread may use it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "workflow/outcome.h"

namespace tesk::workflow {
class ChangeKeeper;
}  // namespace tesk::workflow

namespace tesk::app {

class CallRegistry;
class ChangeMarks;
class Dialogs;
class TsWriter;

// What a door lends the operations it runs. The door owns all of it, and it outlives every call.
struct DoorContext {
  // The window the file dialogs are shown on; null for a door without one, where a file
  // operation then fails as a failed dialog.
  Dialogs* dialogs = nullptr;
  // The change this door drives and the journals of changes made here.
  workflow::ChangeKeeper& keeper;
  // Its mark on the CM.
  ChangeMarks& marks;
  // The calls this door has under way, for CancelCall.
  CallRegistry& calls;
};

// Whether a call may be an item of the change the door drives, so that the journal records its
// start, its command and its outcome.
enum class JournalRole {
  None,  // never an item
  Item,  // the one item its operation runs (the DNS check, the switch, validation ...)
  Step,  // the item its second argument names (a numbered step, or the restore of one)
};

// Whether a call writes to a cluster outside the change held, and so must hold its lock.
enum class LockRole {
  None,
  RecordCluster,  // the cluster of the IP change record in its first argument
};

// An operation's answer: the page's JSON and, for an item of a change, what it came to.
struct Reply {
  nlohmann::ordered_json json;
  std::optional<workflow::Outcome> outcome;
};

// The TypeScript names of an operation's arguments and of its answer.
struct OperationTypes {
  std::vector<std::string> args;
  std::string result;
};

struct Operation {
  const char* name = "";
  size_t arity = 0;
  // Read off the serving function as `run` is; adds the records they reach to the writer.
  std::function<OperationTypes(TsWriter&)> typescript;
  // Decodes `args` (a JSON array of exactly `arity` values) into the declared types, runs the
  // serving function and encodes what it answered. A value of the wrong JSON type fails the call
  // before anything runs.
  std::function<Result<Reply>(const DoorContext&, const nlohmann::ordered_json& args)> run;
  JournalRole journal = JournalRole::None;
  LockRole lock = LockRole::None;
  // Answered on the caller's thread instead of the door's pool: an operation that only flips
  // state and must get through while every worker is held (a cancel behind the calls it cancels).
  bool onCaller = false;
};

// The copies a change recorded (`change`: the journal they come from, empty when none recorded
// any) and the backups that have any, in the order that undoes the change.
struct BackupCopiesFound {
  std::string change;
  std::vector<workflow::BackupCopy> copies;
  std::vector<std::string> order;
};
void to_json(nlohmann::ordered_json& j, const BackupCopiesFound& v);

// Every operation, each name once, in a fixed order.
const std::vector<Operation>& operations();
// The operation of that name, or null.
const Operation* findOperation(std::string_view name);

// The cluster a call of `op` with `args` writes to outside the change held, by its LockRole; none
// when it writes to none, or when its record does not decode (the operation then refuses it).
std::optional<std::string> clusterWrittenBy(const Operation& op,
                                            const nlohmann::ordered_json& args);

}  // namespace tesk::app
