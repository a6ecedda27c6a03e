// The change journal: a file per change of a cluster made from this machine, in the user's
// private data folder, to which every step's start and outcome is appended and pushed to the disk
// before the next step starts, so that a window closed, a machine asleep or a program killed
// half-way leaves a record of what ran and lets the change go on from where it stopped. Beside
// the steps it holds the change's record as the settings file holds it plus what discovery
// found, never a password of any kind. Old journals stay: they are the record of every change
// made here.
//
// What the items are, in which order, and which restores undo which: the change's plan, which the
// reader is handed; the journal names no item of its own.
//
// A journal is JSON lines, one event a line: "begin" (id, time, who, where, the record), "record"
// (the record again once discovery filled it in), "start", "command" and "end" of an item of the
// change, and "close" (completed or discarded). A last line cut by a crash is ignored.
//
// One change of a cluster at a time: the program that writes a change's journal holds the
// cluster's lock file beside it, which names who holds it since when; a second program (another
// window, a `run`) is refused with that name. The lock ends with the program, however it ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "workflow/outcome.h"
#include "workflow/plan.h"

namespace tesk::workflow {

struct JournalItem {
  std::string id;
  // As the plan gives them.
  int phase = 0;
  std::string server;
  ItemState state = ItemState::Running;
  std::string started;
  std::string ended;
  std::string message;
  std::string error;
  // The command as the operator is shown it (any secret masked).
  std::string command;
  // A backup's copies, with the size and checksum it recorded.
  std::vector<BackupCopy> copies;
  // The table's messages `message` was made from; none in a journal written before they were
  // kept, or for a text of elsewhere.
  std::vector<Message> messageParts = {};
};

enum class ChangeState { Unfinished, Completed, Discarded };
std::string_view changeStateName(ChangeState s);

// Who made a change, or holds a cluster's lock, and where.
struct Holder {
  std::string user;
  std::string machine;
  std::string program;
  long pid = 0;
  std::string since;
};

// A journal as read.
struct Journal {
  std::string id;
  std::string began;
  Holder by;
  // The cluster the change is of: the CM's old address, as the lock is named.
  std::string cluster;
  // Without passwords.
  nlohmann::ordered_json record;
  // Every run of an item, in the order they started; one still without an outcome at the end of
  // the journal is `Interrupted`.
  std::vector<JournalItem> runs;
  ChangeState state = ChangeState::Unfinished;
  std::string ended;
  // Lines that could not be read (a last line cut by a crash).
  int skippedLines = 0;
  // The items the operator chose to pass over ("skip" events: `run --from` past them, for
  // instance), each with how many runs had started before the choice: a later run of the item
  // makes it moot.
  std::vector<std::pair<std::string, size_t>> skips;
  // The plan it was read with; outlives the journal.
  const Plan* plan = nullptr;

  // The latest run of each item, in plan order, then of each restore of a backup. An item whose
  // work a later successful restore took away reads as `Undone`.
  std::vector<JournalItem> latest() const;
  // Whether a successful restore that ran after `run` (a run of a plan item) took its work away.
  bool undoneSince(const JournalItem& run) const;
  // The latest run of `id`, or null.
  const JournalItem* latestRun(std::string_view id) const;
  // The first item of the plan whose latest run did not succeed or warn (or that never ran, or
  // whose work a restore took away since); empty when every item is done.
  std::string firstNotDone() const;
  // Whether the item's latest run succeeded or warned and no restore took its work away since.
  bool done(std::string_view id) const;
  // Whether the operator chose to pass over the item after its latest run (or without one).
  bool skipped(std::string_view id) const;
  // The items of the plan neither done nor skipped, in plan order (those without an operation
  // aside): a change whose completing item passed with any of these left completed with failures.
  std::vector<std::string> notDone() const;
  // Where a resume goes on from: the first item whose work a restore took away; else the item
  // the change stopped at when it did not end well (with its partner when the two ran side by
  // side); else the item after the last one that ran. Never back over an item the change went
  // past or began after. Empty `from` when nothing is left to run.
  struct ResumePoint {
    std::string from;
    // The state of `from`'s latest run, when it has one: an interrupted one may have done its
    // work, so the operator is asked before it is sent again.
    std::optional<ItemState> fromState;
    // The items before `from` in plan order that will not run again, and which of them were left
    // behind without being done (failed or never run; not those passed over by choice).
    std::vector<std::string> notAgain;
    std::vector<std::string> leftBehind;
  };
  ResumePoint resumePoint() const;
  // The item the change stopped at: the last run's item, or empty before any ran.
  const JournalItem* lastRun() const;
};

// Reads a journal's text with the change's plan, which must outlive what is read; lines that are
// not a journal event are counted and skipped.
Journal parseJournal(std::string_view text, const Plan& plan);
Result<Journal> readJournal(const std::filesystem::path& file, const Plan& plan);

// Where journals live: "journals" under $TESK_DATA_DIR (an absolute path) or under the user's
// data folder's "tesk-ipchange"; refused for a relative TESK_DATA_DIR or without a data folder
// (see settingOrUserPath).
Result<std::filesystem::path> findJournalFolder();
// The same folder, or an empty path when there is none; writing, listing or naming a journal in an
// empty folder fails with findJournalFolder's reason.
std::filesystem::path journalFolder();

// A journal with what the list shows of it.
struct JournalSummary {
  std::string id;
  std::string began;
  std::string state;
  std::string cluster;
  Holder by;
  // The last run's item and state.
  std::string stoppedAt;
  std::string stoppedState;
  // The lock's holder while another program works on the change.
  std::optional<Holder> heldBy;
};

// Every journal in `folder`, newest first.
Result<std::vector<JournalSummary>> listJournals(const std::filesystem::path& folder);
// The unfinished ones, newest first.
Result<std::vector<JournalSummary>> unfinishedJournals(const std::filesystem::path& folder);

// The journal's path for an id; refused for an id that is not a journal's name.
Result<std::filesystem::path> journalPath(const std::filesystem::path& folder, std::string_view id);

// The journal being written by this program. Thread-safe: calls of several threads are written
// one line at a time, each on the disk before the call returns.
class ChangeJournal {
 public:
  // Begins a new change of `cluster` in `folder`, holding its lock. `record` is the change's
  // record as the journal keeps it: without any password. `program` says which front end drives
  // it ("window", "run"). Refused while the cluster has an unfinished change made here: its first
  // copies are the cluster's way back, and a new change would take copies of files it may already
  // have rewritten. The operator goes on with it or closes it first.
  static Result<std::unique_ptr<ChangeJournal>> begin(const std::filesystem::path& folder,
                                                      std::string_view cluster,
                                                      const nlohmann::ordered_json& record,
                                                      std::string program);
  // Goes on with journal `id`, holding its cluster's lock. Refused for a finished change.
  static Result<std::unique_ptr<ChangeJournal>> resume(const std::filesystem::path& folder,
                                                       std::string_view id, std::string program);
  // Releases the lock; the journal stays as it is (unfinished unless closed).
  ~ChangeJournal();
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  const std::string& id() const { return id_; }
  const std::filesystem::path& file() const { return file_; }
  // The cluster the change is of (see clusterOf).
  const std::string& cluster() const { return cluster_; }

  // The record again (without any password) once discovery filled it in.
  Status recordFacts(const nlohmann::ordered_json& record);
  Status started(std::string_view item);
  Status command(std::string_view item, std::string_view shown);
  Status ended(std::string_view item, const Outcome& outcome);
  // The operator chose to pass over `item` (see Journal::skips).
  Status skipped(std::string_view item);
  // How host keys met for the first time are taken in this run ("accept-new", and who said so:
  // "--yes"), and each key trusted before it logged in, with who trusted it. Read by nobody but
  // the operator: what the change trusted, and on whose word.
  Status firstUseRule(std::string_view rule, std::string_view by);
  Status hostKeyTrusted(std::string_view address, std::string_view keyType,
                        std::string_view fingerprint, std::string_view by);
  // Completed or discarded; the lock is released at once.
  Status close(ChangeState state);

 private:
  ChangeJournal() = default;
  // Holds `cluster`'s lock for change `id` and opens its journal for appending.
  // `whileLocked`, when given, is asked once the lock is held and before the journal's file is
  // opened: its refusal is this one's.
  static Result<std::unique_ptr<ChangeJournal>> hold(
      const std::filesystem::path& folder, const std::string& cluster, std::string id,
      const Holder& me, const std::function<Status()>& whileLocked = {});
  Status append(nlohmann::ordered_json event);
  void unlock();

  std::mutex mu_;
  std::string id_;
  std::string cluster_;
  std::filesystem::path file_;
  int fd_ = -1;
  int lockFd_ = -1;
};

// A cluster's lock held for work on it outside a change (putting phase 1's copies back once the
// change has completed), so that no other program drives the cluster meanwhile. Taking it is
// refused, naming the holder, while another program holds it; it ends with this object.
class ClusterLock {
 public:
  static Result<std::unique_ptr<ClusterLock>> take(const std::filesystem::path& folder,
                                                   std::string_view cluster, std::string program);
  ~ClusterLock();
  ClusterLock(const ClusterLock&) = delete;
  ClusterLock& operator=(const ClusterLock&) = delete;

  const std::string& cluster() const { return cluster_; }

 private:
  ClusterLock() = default;
  std::string cluster_;
  int fd_ = -1;
};

// The copies a change recorded: of each item of journal `j` that makes copies, its first
// successful run's. The first copies are the change's way back: a run of the item again later
// (phase 1 once more, after the files were rewritten) may copy what the change already changed.
std::vector<BackupCopy> recordedCopies(const Journal& j);
// When the copies recordedCopies gives were taken: the latest end among their runs.
std::string copiesTaken(const Journal& j);

// Where the copies to compare with or restore from come from: the journal of change `change`
// when given; else the newest journal of `cluster` (the CM's old address) that recorded a copy,
// or, with `stamp`, the newest whose copies carry that time stamp. The journal's id with them.
struct CopiesFound {
  std::string change;
  std::vector<BackupCopy> copies;
  // When the newest of them was taken (the end of the run that made it).
  std::string taken;
};
Result<CopiesFound> findCopies(const std::filesystem::path& folder, const Plan& plan,
                               std::string_view cluster, std::string_view change,
                               std::string_view stamp);

// The change record an operator attaches to a maintenance ticket: who ran it, from which machine,
// each item with its times and outcome, and the outcome of the item that completes the change
// (validation). As text (English) or JSON.
std::string changeRecordText(const Journal& j);
nlohmann::ordered_json changeRecordJson(const Journal& j);

// What the page is shown of a journal: id, start, who, the record, the latest run of each item
// in plan order, where the change stopped and from which item it goes on.
struct JournalView {
  std::string id;
  std::string began;
  Holder by;
  std::string cluster;
  std::string state;  // changeStateName
  nlohmann::ordered_json record;
  std::vector<JournalItem> items;
  std::string stoppedAt;     // empty before any item ran
  std::string stoppedState;  // statusName of the run it stopped at, empty before any ran
  std::string resumeFrom;    // see Journal::resumePoint; empty when nothing is left to run
  // The item it goes on from was interrupted: its command may have run, so the operator is asked.
  bool resumeAsks = false;
  // The items neither done nor passed over by the operator's choice (Journal::notDone).
  std::vector<std::string> notDone;
};
JournalView journalView(const Journal& j);
void to_json(nlohmann::ordered_json& j, const JournalView& v);
void to_json(nlohmann::ordered_json& j, const Holder& h);
void to_json(nlohmann::ordered_json& j, const JournalItem& item);
void to_json(nlohmann::ordered_json& j, const JournalSummary& s);

}  // namespace tesk::workflow
