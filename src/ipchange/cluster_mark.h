// The change's mark on the CM: a file only root can read or write, naming the unfinished change
// that drives the cluster, from which machine, by which operator and program, since when. The
// journal's lock keeps a second program of the same user on the same machine off a cluster; the
// mark is what another machine, or another user of this one, sees, since every change of the
// cluster goes through its CM. Written with sudo through an executor of the CM, whole (beside it,
// then renamed into place), never with a password in it.
// Functions here are pure or open an executor of their own per call; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ipchange/records.h"
#include "ssh/executor.h"
#include "workflow/journal.h"

namespace tesk::ipchange {

// Root's own folder on the CM (0700) and the mark in it (0600).
inline constexpr std::string_view kMarkFolder = "/var/lib/tesk-ipchange";
inline constexpr std::string_view kMarkFile = "/var/lib/tesk-ipchange/change.json";

struct ClusterMark {
  // The change's id, as its journal names it.
  std::string change;
  std::string machine;
  // The operator: the OS user the program runs as.
  std::string user;
  // The front end that drives it ("window", "run").
  std::string program;
  std::string since;
  // The cluster as the journal names it (the CM's old address).
  std::string cluster;
};

void to_json(nlohmann::ordered_json& j, const ClusterMark& m);
void from_json(const nlohmann::ordered_json& j, ClusterMark& m);

// The file's text: one JSON line, the change's id first (the remote side compares that prefix
// before it replaces or removes a mark).
std::string markText(const ClusterMark& m);
// The mark a file's text holds; refused (kind Parse) for a text that names no change.
Result<ClusterMark> parseMark(std::string_view text);
// Who holds the cluster, for the operator: "change ID of USER on MACHINE (PROGRAM) since SINCE".
std::string markHolder(const ClusterMark& m);

// What a mark found on the CM means to a change of this machine that is about to begin (empty
// `change`) or go on (its id), given what this machine's journals say of the change it names
// (nothing when they hold no such change).
enum class MarkFinding {
  // No mark: the cluster is free.
  Absent,
  // It names the change that goes on.
  Ours,
  // It names a change this machine's journals hold as completed or discarded: left behind by a
  // run that could not remove it, so it no longer holds the cluster and is replaced.
  Stale,
  // It names another change this machine's journals hold as unfinished: that one is gone on
  // with or closed here first.
  UnfinishedHere,
  // It names a change made elsewhere (another machine, or another user's data folder): it
  // holds the cluster.
  Elsewhere,
};
MarkFinding judgeMark(
    const std::optional<ClusterMark>& found, std::string_view change,
    const std::function<std::optional<workflow::ChangeState>(std::string_view)>& stateHere);

// The CM's mark, or nothing when it has none; an error when it cannot be read (the CM out of
// reach, sudo refused, a file that is no mark).
Result<std::optional<ClusterMark>> readMark(const IPChangeConfig& cfg,
                                            const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// Writes `mark` as the CM's mark while the mark there is still the one the caller judged: none,
// or the one naming change `replacing` (none as well when that is empty). A mark another program
// wrote in between is kept, and the refusal names its holder. The mark's change id must be a
// journal's id.
Status takeMark(const IPChangeConfig& cfg, const ClusterMark& mark, std::string_view replacing,
                const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// Removes the CM's mark when it names change `change` (any mark when `change` is empty): the mark
// removed, or nothing when there was none. A mark naming another change is kept and refused
// (kind InvalidInput) with its holder.
Result<std::optional<ClusterMark>> clearMark(
    const IPChangeConfig& cfg, std::string_view change,
    const ssh::ExecutorFactory& factory = ssh::NewExecutor);

}  // namespace tesk::ipchange
