/*
 * Turns the raw answers of operations into item outcomes and records them in the journal of the
 * change held. For a call, itemOf names the item, then started, command and ended write its
 * course; without a held change these do nothing and the call goes unrecorded. The mutex guards
 * only the held pointers and the restore's change id. Recording methods copy the journal pointer
 * under it and write after releasing it, so leave() can drop a change while another thread still
 * records in it.
 */
#include "app/change_keeper.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/rules.h"
#include "ipchange/restore.h"

namespace tesk::app {

using nlohmann::ordered_json;

namespace {

// What a step's result says when its call was cancelled.
constexpr std::string_view kCancelledStep = "操作员已取消";

std::string textAt(const ordered_json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key, a value that is not a boolean and a non-object all read as false, so an answer
// without a clear "success" or "match" counts as failed.
bool flagAt(const ordered_json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Folds the per-server checks into one outcome. One mismatch fails the whole item, yet the message
// still lists each server: with two servers of which one matches, the state is Failed and the
// message holds both, joined by "; ". Only "match" decides the state; an "error" text is just
// collected.
ItemOutcome dnsOutcome(const ordered_json& answer) {
  ItemOutcome out{ItemState::Success, {}, {}, {}, {}};
  if (!answer.is_object() || answer.empty())
    return {ItemState::Failed, "", "no domain was checked", "", {}};
  std::string errors;
  for (const auto& [server, r] : answer.items()) {
    bool match = flagAt(r, "match");
    if (!match) out.state = ItemState::Failed;
    if (!out.message.empty()) out.message += "; ";
    out.message += fmt::format("{} {} -> {} (expected {})", server, textAt(r, "domain"),
                               textAt(r, "resolvedIp").empty() ? "?" : textAt(r, "resolvedIp"),
                               textAt(r, "expectedIp"));
    if (auto e = textAt(r, "error"); !e.empty()) {
      if (!errors.empty()) errors += "; ";
      errors += fmt::format("{}: {}", server, e);
    }
  }
  out.error = errors;
  return out;
}

// The same folding for the switch, whose answer is an array with one entry per server. An empty
// array is a failure, because nothing was switched.
ItemOutcome switchOutcome(const ordered_json& answer) {
  ItemOutcome out{ItemState::Success, {}, {}, {}, {}};
  if (!answer.is_array() || answer.empty())
    return {ItemState::Failed, "", "no server was switched", "", {}};
  std::string errors;
  for (const auto& r : answer) {
    if (!flagAt(r, "success")) out.state = ItemState::Failed;
    if (!out.message.empty()) out.message += "; ";
    std::string said = textAt(r, "message");
    // Line breaks become spaces so that the joined message stays on one line, whatever number of
    // lines a server answered with.
    std::replace(said.begin(), said.end(), '\n', ' ');
    out.message += fmt::format("{}: {}", textAt(r, "server"), trimSpace(said));
    if (auto e = textAt(r, "error"); !e.empty()) {
      if (!errors.empty()) errors += "; ";
      errors += fmt::format("{}: {}", textAt(r, "server"), e);
    }
  }
  out.error = errors;
  return out;
}

}  // namespace

ItemOutcome outcomeOf(std::string_view item, bool ok, const ordered_json& answer,
                      std::string_view failureText, bool cancelled) {
  // A call that failed outright has no answer to read, so the failure text becomes the error and
  // only the cancelled flag picks the state.
  if (!ok) {
    return {
        cancelled ? ItemState::Cancelled : ItemState::Failed, "", std::string(failureText), "", {}};
  }
  ItemOutcome out;
  if (item == kDnsItem) {
    out = dnsOutcome(answer);
  } else if (item == kSwitchItem) {
    out = switchOutcome(answer);
  } else if (item == kTimeSyncItem) {
    out.state = flagAt(answer, "success") ? ItemState::Success : ItemState::Failed;
    out.message = textAt(answer, "message");
  } else if (item == kValidationItem) {
    out.state = flagAt(answer, "success") ? ItemState::Success : ItemState::Failed;
    out.message = textAt(answer, "summary");
  } else {
    out.state = flagAt(answer, "success") ? ItemState::Success : ItemState::Failed;
    out.message = textAt(answer, "message");
    out.error = textAt(answer, "error");
    out.command = textAt(answer, "command");
    // Copies are read from the output only for a phase 1 item that succeeded; otherwise the list
    // stays empty.
    if (const PlanItem* p = findPlanItem(item);
        p && p->phase == 1 && out.state == ItemState::Success) {
      out.copies = ipchange::copiesIn(textAt(answer, "output"), item);
    }
    // The step can report the cancellation in its own answer, so this holds even when the
    // cancelled flag is false.
    if (out.state == ItemState::Failed && out.message == kCancelledStep) {
      out.state = ItemState::Cancelled;
    }
  }
  // Only a failure is turned into Cancelled: a call that succeeded before the cancellation reached
  // it stays a success.
  if (cancelled && out.state == ItemState::Failed) out.state = ItemState::Cancelled;
  return out;
}

ChangeKeeper::ChangeKeeper(std::string program, std::filesystem::path folder)
    : program_(std::move(program)), folder_(std::move(folder)) {}

// Returns a second owner of the journal, which keeps it alive for the caller after the mutex is
// released, even if leave() runs meanwhile.
std::shared_ptr<ChangeJournal> ChangeKeeper::journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

Result<ordered_json> ChangeKeeper::begin(const ipchange::IPChangeConfig& record) {
  // The held change goes first: the new one may be of the same cluster.
  leave();
  auto j = ChangeJournal::begin(folder_, record, program_);
  if (!j) return fail(std::move(j.error()));
  // The view is built from the file just written, before the journal is held; if the reading
  // fails, this object holds no change.
  auto read = readJournal((*j)->file());
  if (!read) return fail(std::move(read.error()));
  {
    std::lock_guard lock(mu_);
    journal_ = std::move(*j);
  }
  return journalView(*read);
}

Result<ordered_json> ChangeKeeper::resume(std::string_view id) {
  auto held = journal();
  // The change already held is not opened again: its file is only read anew for the view.
  if (!held || held->id() != id) {
    leave();
    auto j = ChangeJournal::resume(folder_, id, program_);
    if (!j) return fail(std::move(j.error()));
    std::lock_guard lock(mu_);
    journal_ = std::move(*j);
    held = journal_;
  }
  auto read = readJournal(held->file());
  if (!read) return fail(std::move(read.error()));
  return journalView(*read);
}

Status ChangeKeeper::discard(std::string_view id) {
  auto held = journal();
  // A held change is closed through the journal already open, and it is let go even when closing
  // fails; the caller gets the status of the close. Another change is opened just for this and the
  // one held stays untouched.
  if (held && held->id() == id) {
    auto ok = held->close(ChangeState::Discarded);
    leave();
    return ok;
  }
  auto j = ChangeJournal::resume(folder_, id, program_);
  if (!j) return fail(std::move(j.error()));
  return (*j)->close(ChangeState::Discarded);
}

Status ChangeKeeper::holdForRestore(std::string_view cluster, std::string change) {
  // Whatever is held goes first, because it may own the lock of this same cluster.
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

// An empty pointer means that no further lock is needed; an error means that the call must not
// run.
Result<std::shared_ptr<ClusterLock>> ChangeKeeper::lockFor(std::string_view operation,
                                                           const ordered_json& args) {
  if (operation != "RestoreBackup" || !args.is_array() || args.empty()) {
    return std::shared_ptr<ClusterLock>();
  }
  ipchange::IPChangeConfig record;
  try {
    record = args[0].get<ipchange::IPChangeConfig>();
  } catch (const std::exception&) {
    return std::shared_ptr<ClusterLock>();  // the operation refuses the record itself
  }
  const std::string cluster = clusterOf(record);
  {
    std::lock_guard lock(mu_);
    // The held journal already covers its cluster, and a lock from holdForRestore is shared with
    // the caller, so it lasts until both have let go of it.
    if (journal_ && journal_->cluster() == cluster) return std::shared_ptr<ClusterLock>();
    if (restoreLock_ && restoreLock_->cluster() == cluster) return restoreLock_;
  }
  auto lock = ClusterLock::take(folder_, cluster, program_);
  if (!lock) return fail(std::move(lock.error()));
  return std::shared_ptr<ClusterLock>(std::move(*lock));
}

void ChangeKeeper::leave() {
  // Declared before the mutex guard, so they are destroyed after it: closing the journal or ending
  // the cluster lock then happens with the mutex already free.
  std::shared_ptr<ChangeJournal> gone;
  std::shared_ptr<ClusterLock> released;
  std::lock_guard lock(mu_);
  gone = std::move(journal_);
  released = std::move(restoreLock_);
  restoreChange_.clear();
  // The journal closes (and its lock ends) once the last call that records in it has.
}

Status ChangeKeeper::recordFacts(const ipchange::IPChangeConfig& record) {
  auto j = journal();
  if (!j) return {};
  return j->recordFacts(record);
}

std::optional<std::string> ChangeKeeper::itemOf(std::string_view operation,
                                                const ordered_json& args) const {
  if (!journal()) return std::nullopt;
  if (operation == "CheckAllDNS") return std::string(kDnsItem);
  if (operation == "CheckTimeSync") return std::string(kTimeSyncItem);
  if (operation == "SwitchToNewIP") return std::string(kSwitchItem);
  if (operation == "ValidateAllServers") return std::string(kValidationItem);
  // A numbered step: its operation takes the record and the step's id.
  if (args.is_array() && args.size() == 2 && args[1].is_string()) {
    const std::string id = args[1].get<std::string>();
    // Both the id and the operation must fit the plan; an id paired with another operation is not
    // that item.
    if (const PlanItem* item = findPlanItem(id); item && item->operation == operation) return id;
    // Putting a backup back is a step of the change too, beside the plan.
    if (operation == "RestoreBackup" && findPlanItem(id) && findPlanItem(id)->phase == 1) {
      return ipchange::restoreId(id);
    }
  }
  return std::nullopt;
}

Status ChangeKeeper::started(std::string_view item) {
  auto j = journal();
  if (!j) return {};
  return j->started(item);
}

void ChangeKeeper::command(std::string_view item, std::string_view shown) {
  // A command that could not be recorded does not stop the call, unlike a failed start.
  if (auto j = journal()) (void)j->command(item, shown);
}

void ChangeKeeper::ended(std::string_view item, bool ok, const ordered_json& answer,
                         std::string_view failureText, bool cancelled) {
  auto j = journal();
  if (!j) return;
  ItemOutcome out = outcomeOf(item, ok, answer, failureText, cancelled);
  (void)j->ended(item, out.state, out.message, out.error, out.command, out.copies);
  if (item == kValidationItem && out.state == ItemState::Success) {
    (void)j->close(ChangeState::Completed);
    // Another thread may have begun or resumed a different change since the pointer was copied, so
    // the held journal is dropped only if it is still this one.
    std::lock_guard lock(mu_);
    if (journal_ == j) journal_.reset();
  }
}

void ChangeKeeper::endedAs(std::string_view item, ItemState state, std::string_view message,
                           std::string_view error) {
  if (auto j = journal()) (void)j->ended(item, state, message, error, "");
}

}  // namespace tesk::app
