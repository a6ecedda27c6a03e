/*
 * Keeps hold of at most one change journal, or of a bare cluster lock for a restore, and turns
 * calls about plan items into journal events. Taking something new starts with leave(), which
 * gives up what was held before. The recording methods fetch the journal through journal() and
 * write with mu_ free, so a journal let go meanwhile stays open until they return. Views, and the
 * decision in ended() that a change is complete, come from reading the file back rather than from
 * memory.
 */
#include "workflow/change_keeper.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tesk::workflow {

using nlohmann::ordered_json;

ChangeKeeper::ChangeKeeper(std::string program, const Plan& plan, std::filesystem::path folder)
    : program_(std::move(program)), plan_(plan), folder_(std::move(folder)) {}

std::shared_ptr<ChangeJournal> ChangeKeeper::journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

Result<JournalView> ChangeKeeper::begin(std::string_view cluster, const ordered_json& record) {
  // The held change goes first: the new one may be of the same cluster.
  leave();
  auto j = ChangeJournal::begin(folder_, cluster, record, program_);
  if (!j) return fail(std::move(j.error()));
  // Read before journal_ is set: on a failure the local j is destroyed, which closes the file and
  // ends the lock, and the keeper holds nothing.
  auto read = readJournal((*j)->file(), plan_);
  if (!read) return fail(std::move(read.error()));
  {
    std::lock_guard lock(mu_);
    journal_ = std::move(*j);
  }
  return journalView(*read);
}

Result<JournalView> ChangeKeeper::resume(std::string_view id) {
  auto held = journal();
  // A change already held is just read again: going through leave() would give up its lock for a
  // moment, and resuming would add another resume event.
  if (!held || held->id() != id) {
    leave();
    auto j = ChangeJournal::resume(folder_, id, program_);
    if (!j) return fail(std::move(j.error()));
    std::lock_guard lock(mu_);
    journal_ = std::move(*j);
    held = journal_;
  }
  auto read = readJournal(held->file(), plan_);
  if (!read) return fail(std::move(read.error()));
  return journalView(*read);
}

Status ChangeKeeper::discard(std::string_view id) {
  auto held = journal();
  // The held journal has the cluster's lock already. Any other change is resumed first, which
  // takes the lock and refuses a change that is completed or discarded.
  if (held && held->id() == id) {
    auto ok = held->close(ChangeState::Discarded);
    leave();
    if (ok) closed(id);
    return ok;
  }
  auto j = ChangeJournal::resume(folder_, id, program_);
  if (!j) return fail(std::move(j.error()));
  auto ok = (*j)->close(ChangeState::Discarded);
  if (ok) closed(id);
  return ok;
}

void ChangeKeeper::onClosed(std::function<void(std::string_view change)> hook) {
  std::lock_guard lock(mu_);
  onClosed_ = std::move(hook);
}

void ChangeKeeper::closed(std::string_view id) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_ and called without it, so the hook may call back into the keeper without a
    // deadlock.
    hook = onClosed_;
  }
  if (hook) hook(id);
}

Status ChangeKeeper::holdForRestore(std::string_view cluster, std::string change) {
  leave();
  auto lock = ClusterLock::take(folder_, cluster, program_);
  if (!lock) return fail(std::move(lock.error()));
  std::lock_guard guard(mu_);
  restoreLock_ = std::move(*lock);
  restoreChange_ = std::move(change);
  return {};
}

std::string ChangeKeeper::copiesOf() const {
  std::lock_guard lock(mu_);
  if (journal_) return journal_->id();
  return restoreChange_;
}

Result<std::shared_ptr<ClusterLock>> ChangeKeeper::lockFor(std::string_view cluster) {
  {
    std::lock_guard lock(mu_);
    if (journal_ && journal_->cluster() == cluster) return std::shared_ptr<ClusterLock>();
    // Shared rather than taken again, so it outlives a leave() during the call. A lock taken below
    // is not stored and ends with the caller's pointer.
    if (restoreLock_ && restoreLock_->cluster() == cluster) return restoreLock_;
  }
  auto lock = ClusterLock::take(folder_, cluster, program_);
  if (!lock) return fail(std::move(lock.error()));
  return std::shared_ptr<ClusterLock>(std::move(*lock));
}

void ChangeKeeper::leave() {
  // Declared before the guard and so destroyed after it: files and locks are closed once mu_ is
  // free.
  std::shared_ptr<ChangeJournal> gone;
  std::shared_ptr<ClusterLock> released;
  std::lock_guard lock(mu_);
  gone = std::move(journal_);
  released = std::move(restoreLock_);
  restoreChange_.clear();
  // The journal closes (and its lock ends) once the last call that records in it has.
}

Status ChangeKeeper::recordFacts(const ordered_json& record) {
  auto j = journal();
  if (!j) return {};
  return j->recordFacts(record);
}

std::optional<std::string> ChangeKeeper::itemOf(std::string_view operation,
                                                std::string_view stepId) const {
  if (!journal()) return std::nullopt;
  std::string item = plan_.itemOf(operation, stepId);
  if (item.empty()) return std::nullopt;
  return item;
}

Status ChangeKeeper::started(std::string_view item) {
  auto j = journal();
  if (!j) return {};
  return j->started(item);
}

void ChangeKeeper::command(std::string_view item, std::string_view shown) {
  if (auto j = journal()) (void)j->command(item, shown);
}

void ChangeKeeper::ended(std::string_view item, const Outcome& outcome) {
  auto j = journal();
  if (!j) return;
  (void)j->ended(item, outcome);
  // A lost end event, whose error is ignored above, leaves a completing item that has an operation
  // in notDone, so the change stays unfinished.
  const PlanItem* completing = plan_.completing();
  if (completing && item == completing->id && outcome.status == ItemState::Success) {
    // Validation checks the processes and the ports, not what each step did: a change with a
    // step that failed and was gone past is not completed by it.
    auto read = readJournal(j->file(), plan_);
    if (!read || !read->notDone().empty()) return;
    const bool written = static_cast<bool>(j->close(ChangeState::Completed));
    {
      std::lock_guard lock(mu_);
      // Another thread may have left this change and begun another meanwhile; that one is not
      // dropped.
      if (journal_ == j) journal_.reset();
    }
    if (written) closed(j->id());
  }
}

Status ChangeKeeper::firstUseRule(std::string_view rule, std::string_view by) {
  auto j = journal();
  if (!j) return fail("no change is held", ErrorKind::InvalidInput);
  return j->firstUseRule(rule, by);
}

Status ChangeKeeper::hostKeyTrusted(std::string_view address, std::string_view keyType,
                                    std::string_view fingerprint, std::string_view by) {
  auto j = journal();
  if (!j) return fail("no change is held", ErrorKind::InvalidInput);
  return j->hostKeyTrusted(address, keyType, fingerprint, by);
}

Status ChangeKeeper::skipped(std::string_view item) {
  auto j = journal();
  if (!j) return fail("no change is held", ErrorKind::InvalidInput);
  if (!plan_.find(item)) {
    return fail(fmt::format("\"{}\" is no step of the change", item), ErrorKind::InvalidInput);
  }
  return j->skipped(item);
}

// Needs no lock, so a change that is being driven can be read too; its running step then shows as
// interrupted.
Result<Journal> ChangeKeeper::read(std::string_view id) const {
  auto path = journalPath(folder_, id);
  if (!path) return fail(std::move(path.error()));
  return readJournal(*path, plan_);
}

}  // namespace tesk::workflow
