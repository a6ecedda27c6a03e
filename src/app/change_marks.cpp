/*
 * Keeps a mark on the cluster's CM in step with the change the keeper holds, so that a change
 * begun elsewhere is noticed before this one touches the cluster. begin and goOn both read the
 * mark, let judgeMark sort it into a case, and then write the mark, accept it or refuse; closed,
 * reached through the keeper's hook, takes it off again. checkMu_ spans a whole read, judge and
 * write, remote calls included, while mu_ guards the remembered id, record and pending check and
 * is released before any remote call. Where both are needed, checkMu_ comes first.
 */
#include "app/change_marks.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/timefmt.h"
#include "platform/process.h"

namespace tesk::app {

using ipchange::ClusterMark;
using ipchange::IPChangeConfig;
using ipchange::MarkFinding;
using nlohmann::ordered_json;

namespace {

Error heldElsewhere(const IPChangeConfig& record, const ClusterMark& m) {
  return Error(fmt::format("the cluster of CM {} is being changed from elsewhere: its change mark "
                           "names {}. Only one change of a cluster at a time: go on with that "
                           "change where it was begun. If it is over and its mark was left "
                           "behind, remove the mark with tesk-ipchange run --clear-mark SETTINGS",
                           ipchange::clusterOf(record), ipchange::markHolder(m)),
               ErrorKind::InvalidInput);
}

}  // namespace

ChangeMarks::ChangeMarks(workflow::ChangeKeeper& keeper, std::string program,
                         ssh::ExecutorFactory factory)
    : keeper_(keeper), program_(std::move(program)), factory_(std::move(factory)) {
  // The lambda holds a bare `this`, which is why the object cannot be copied and the destructor
  // has to unset the hook.
  keeper_.onClosed([this](std::string_view id) { closed(id); });
}

ChangeMarks::~ChangeMarks() { keeper_.onClosed({}); }

// An unreadable journal counts as no state at all, not as an error: judgeMark uses this lookup on
// ids that this machine may never have had.
std::optional<workflow::ChangeState> ChangeMarks::stateHere(std::string_view id) const {
  auto j = keeper_.read(id);
  if (!j) return std::nullopt;
  return j->state;
}

// The time is that of the marking, so a mark written again by goOn carries a later time than the
// change's start.
ClusterMark ChangeMarks::markOf(std::string_view id, const IPChangeConfig& record) const {
  return ClusterMark{std::string(id),
                     machineName(),
                     userName(),
                     program_,
                     formatRfc3339(std::chrono::system_clock::now()),
                     ipchange::clusterOf(record)};
}

Result<workflow::JournalView> ChangeMarks::begin(const IPChangeConfig& record) {
  std::lock_guard check(checkMu_);
  auto found = ipchange::readMark(record, factory_);
  if (!found) return fail(wrap("no change was begun", found.error()));
  const auto stateOf = [this](std::string_view id) { return stateHere(id); };
  std::string replacing;
  // Ours takes the same path as Absent: nothing is refused and `replacing` stays empty.
  switch (ipchange::judgeMark(*found, "", stateOf)) {
    case MarkFinding::Absent:
    case MarkFinding::Ours:
      break;
    case MarkFinding::Stale:
      replacing = (*found)->change;
      TESK_LOG("the change mark of {} on the CM is stale (closed here): replaced",
               ipchange::markHolder(**found));
      break;
    case MarkFinding::UnfinishedHere:
      return fail(fmt::format("the CM's change mark names {}, unfinished on this machine: go on "
                              "with it (tesk-ipchange run --resume {}) or close it (tesk-ipchange "
                              "run --abandon {}) before a new change",
                              ipchange::markHolder(**found), (*found)->change, (*found)->change),
                  ErrorKind::InvalidInput);
    case MarkFinding::Elsewhere:
      return fail(heldElsewhere(record, **found));
  }
  // The keeper has to begin first because the mark carries the id it assigns. The journal gets the
  // record without secrets; the full one stays in memory for the login that removes the mark.
  auto begun = keeper_.begin(ipchange::clusterOf(record), ipchange::recordWithoutSecrets(record));
  if (!begun) return begun;
  const std::string id = begun->id;
  // On failure the discard runs before remember, so closed finds another id in change_ and returns
  // without a remote call.
  if (auto taken = ipchange::takeMark(record, markOf(id, record), replacing, factory_); !taken) {
    // Unmarked, another machine could begin a change of the same cluster beside it.
    (void)keeper_.discard(id);
    return fail(Error(fmt::format("the change {} could not be marked on the CM, so it was closed "
                                  "before any step ran: {}",
                                  id, taken.error().text()),
                      taken.error().kind()));
  }
  TESK_LOG("change {} marked on the CM of {}", id, ipchange::clusterOf(record));
  remember(id, record);
  return begun;
}

void ChangeMarks::resumed(std::string_view id) {
  std::lock_guard lock(mu_);
  unchecked_ = std::string(id);
  // A record kept for the same id survives, so closing the change before its next step can still
  // remove the mark.
  if (change_ != id) {
    change_.clear();
    record_.reset();
  }
}

Status ChangeMarks::beforeStep(const IPChangeConfig& record) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (unchecked_.empty()) {
      // With no change held the record is not kept, so its passwords do not linger here.
      if (!change_.empty()) record_ = record;
      return {};
    }
    id = unchecked_;
  }
  // mu_ is released by now because goOn locks it again, and a std::mutex must not be locked twice
  // by one thread.
  return goOn(id, record);
}

Status ChangeMarks::goOn(std::string_view id, const IPChangeConfig& record) {
  std::lock_guard check(checkMu_);
  {
    // A step that waited here behind the one that checked needs no check of its own.
    std::lock_guard lock(mu_);
    // Both tests are needed: change_ == id shows that a check succeeded, unchecked_ != id that no
    // later resume asked for another.
    if (unchecked_ != id && change_ == id) {
      record_ = record;
      return {};
    }
  }
  auto found = ipchange::readMark(record, factory_);
  if (!found) return fail(wrap("cannot check the change's mark", found.error()));
  const auto stateOf = [this](std::string_view other) { return stateHere(other); };
  std::string replacing;
  switch (ipchange::judgeMark(*found, id, stateOf)) {
    case MarkFinding::Ours:
      break;
    case MarkFinding::Absent:
    case MarkFinding::Stale:
      if (*found) replacing = (*found)->change;
      if (auto taken = ipchange::takeMark(record, markOf(id, record), replacing, factory_);
          !taken) {
        return taken;
      }
      TESK_LOG("change {} marked again on the CM of {}", id, ipchange::clusterOf(record));
      break;
    case MarkFinding::UnfinishedHere:
      return fail(fmt::format("the CM's change mark names {}, another unfinished change of this "
                              "machine: go on with that one, or close it (tesk-ipchange run "
                              "--abandon {})",
                              ipchange::markHolder(**found), (*found)->change),
                  ErrorKind::InvalidInput);
    case MarkFinding::Elsewhere:
      return fail(heldElsewhere(record, **found));
  }
  // Reached only once the mark is this change's. The refusals above leave unchecked_ set, so the
  // next step checks again.
  std::lock_guard lock(mu_);
  if (unchecked_ == id) unchecked_.clear();
  change_ = std::string(id);
  record_ = record;
  return {};
}

// Drops the pending check without reading the mark, so call it only when the mark is settled or no
// step will run.
void ChangeMarks::remember(std::string_view id, const IPChangeConfig& record) {
  std::lock_guard lock(mu_);
  change_ = std::string(id);
  record_ = record;
  if (unchecked_ == id) unchecked_.clear();
}

std::optional<std::string> ChangeMarks::leftBehind() const {
  std::lock_guard lock(mu_);
  return leftBehind_;
}

void ChangeMarks::closed(std::string_view id) {
  IPChangeConfig record;
  {
    std::lock_guard lock(mu_);
    if (unchecked_ == id) unchecked_.clear();
    if (change_ != id || !record_) return;
    // Moving the record out under the lock lets the remote call run unlocked, and a second close
    // of the same id finds nothing to do.
    record = std::move(*record_);
    record_.reset();
    change_.clear();
  }
  auto removed = ipchange::clearMark(record, id, factory_);
  std::lock_guard lock(mu_);
  // Only an error counts as left behind; a CM that had no mark is a success with *removed false.
  if (!removed) {
    leftBehind_ = removed.error().text();
    TESK_LOG("the change mark of {} stays on the CM: {}", id, removed.error().text());
    return;
  }
  leftBehind_.reset();
  TESK_LOG("change {} closed: {}", id,
           *removed ? "its mark on the CM was removed" : "the CM had no mark of it");
}

}  // namespace tesk::app
