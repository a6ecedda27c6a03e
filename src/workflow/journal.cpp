/*
 * Stores a change as a text file of one JSON event per line, beside a lock file per cluster that
 * names who drives it. ChangeJournal writes: begin or resume takes the lock and opens the file,
 * the recording calls append events, and close appends the last one and gives up the lock.
 * parseJournal replays the lines into a Journal, whose queries join the runs with a Plan to tell
 * what is done, undone by a restore, passed over or next. Events are added and not edited, so
 * their order in the file decides which one counts. Listings, the search for copies and the change
 * record are built from such replays.
 */
#include "workflow/journal.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/timefmt.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tesk::workflow {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kJournalSuffix = ".journal";
// At namespace scope because a Journal keeps a pointer to the plan it was read with: a local plan
// would dangle once the journal is returned.
const Plan kNoPlan;
constexpr std::string_view kLockSuffix = ".lock";

std::string now() { return formatRfc3339(std::chrono::system_clock::now()); }

// The time is taken once, here. begin and resume reuse it for their event, so the lock file and
// the journal name the same moment.
Holder thisProgram(std::string program) {
  return Holder{userName(), machineName(), std::move(program), processId(), now()};
}

ordered_json holderJson(const Holder& h) {
  return {{"user", h.user},
          {"machine", h.machine},
          {"program", h.program},
          {"pid", h.pid},
          {"since", h.since}};
}

Holder holderFrom(const ordered_json& j) {
  Holder h;
  if (!j.is_object()) return h;
  readField(j, "user", h.user);
  readField(j, "machine", h.machine);
  readField(j, "program", h.program);
  readField(j, "pid", h.pid);
  readField(j, "since", h.since);
  return h;
}

// The cluster a record is of, as its lock is named: the CM's old address, or its address when
// the old one is not known.

// A lock file's name for a cluster: only letters, digits, dots and dashes.
std::string lockName(std::string_view cluster) {
  // "a/b:1" gives "cluster-a_b_1.lock". Two clusters that map to the same name share one lock,
  // which errs towards refusing.
  std::string out = "cluster-";
  for (char c : cluster) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '.' || c == '-';
    out += plain ? c : '_';
  }
  return out + std::string(kLockSuffix);
}

std::string newId() {
  auto t = std::chrono::system_clock::now();
  // The first 19 characters leave out any fraction and zone. The fourteen digits are split into
  // eight and six, and a random part of six hex digits follows (0x3f gives 00003f) to tell apart
  // changes begun in the same second. The fixed width lets ids be sorted as text.
  std::string stamp = formatRfc3339(t).substr(0, 19);  // 2026-12-16T12:00:00
  std::string digits;
  for (char c : stamp) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::random_device rd;
  return fmt::format("{}-{}-{:06x}", digits.substr(0, 8), digits.substr(8), rd() & 0xffffff);
}

// Asked before an id becomes a file name: without dots and slashes it cannot point outside the
// folder. Lower-case hex digits and dashes cover what newId makes.
bool isJournalId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

// The holder may have the lock but not have written its name yet, or its text may be unreadable.
// The program is then empty and the message says "another program".
Error lockedBy(std::string_view cluster, const Holder& h) {
  return Error(fmt::format("the cluster of CM {} is being changed by {} ({}@{}, process {}) since "
                           "{}; only one program may drive a cluster at a time",
                           cluster, h.program.empty() ? "another program" : h.program, h.user,
                           h.machine, h.pid, h.since),
               ErrorKind::InvalidInput);
}

// Takes the cluster's lock in `folder`, naming this program in it.
Result<int> takeLock(const std::filesystem::path& folder, std::string_view cluster,
                     const Holder& me, std::string_view changeId) {
  auto path = folder / lockName(cluster);
  // Three answers: an error when the lock could not be tried, an empty optional when somebody has
  // it, or a descriptor that the caller owns and must close. The text in the file decides nothing,
  // so a name left in it blocks nobody once the lock is free.
  auto fd = tryLockPrivateFile(path);
  if (!fd) return fail(std::move(fd.error()));
  if (!*fd) {
    auto text = readPrivateFile(path);
    Holder h;
    if (text && *text) {
      if (auto j = parseJson(**text)) h = holderFrom(*j);
    }
    return fail(lockedBy(cluster, h));
  }
  ordered_json j = holderJson(me);
  j["change"] = changeId;
  // The result is not looked at: the lock is held even if the name could not be written. The
  // change is empty when a ClusterLock takes it.
  rewriteFile(**fd, j.dump() + "\n");
  return **fd;
}

// Who holds the lock of `cluster` now, if anybody does (this program included).
std::optional<Holder> lockHolder(const std::filesystem::path& folder, std::string_view cluster) {
  auto path = folder / lockName(cluster);
  std::error_code ec;
  // Trying the lock can create the file, as takeLock needs for a new cluster; asking first keeps a
  // mere question from leaving one behind.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto fd = tryLockPrivateFile(path);
  if (!fd) return std::nullopt;
  // Getting the lock proves that nobody had it, so it is given back at once and whatever text the
  // file holds is ignored.
  if (*fd) {
    closeFile(**fd);
    return std::nullopt;
  }
  Holder h;
  if (auto text = readPrivateFile(path); text && *text) {
    if (auto j = parseJson(**text)) h = holderFrom(*j);
  }
  return h;
}

// An empty folder is journalFolder's answer when there is no place for journals: refused with
// the reason, rather than taken for the working directory.
Status placeKnown(const std::filesystem::path& folder) {
  if (!folder.empty()) return {};
  // The folder is looked for again just to get the reason. If it is found this time, the caller
  // passed an empty path of its own, and the general message below answers.
  auto place = findJournalFolder();
  if (!place) return fail(std::move(place.error()));
  return fail("no private place for the change journals", ErrorKind::InvalidInput);
}

Status ensureFolder(const std::filesystem::path& folder) {
  if (auto known = placeKnown(folder); !known) return known;
  return ensurePrivateDirectory(folder);
}

// A missing field and one that is not text both read as empty, so a damaged field does not cost
// the whole line.
std::string fieldText(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view changeStateName(ChangeState s) {
  switch (s) {
    case ChangeState::Unfinished:
      return "unfinished";
    case ChangeState::Completed:
      return "completed";
    case ChangeState::Discarded:
      return "discarded";
  }
  return "unfinished";
}

// --- Reading. ----------------------------------------------------------------------------------

std::vector<JournalItem> Journal::latest() const {
  // At most one entry per plan item, its latest run. Entries are copies, so that a state can be
  // shown as Undone while runs keeps what was recorded.
  std::vector<JournalItem> out;
  if (plan == nullptr) return out;
  for (const auto& item : plan->items) {
    if (const JournalItem* run = latestRun(item.id)) {
      out.push_back(*run);
      // The run itself is passed, not the copy in out: undoneSince finds its place by address and
      // answers false for a copy.
      if (goesOn(run->state) && undoneSince(*run)) out.back().state = ItemState::Undone;
    }
  }
  // The restores, after the plan, in the order that undoes the change.
  for (const auto& restore : plan->restores) {
    if (const JournalItem* run = latestRun(restore.id)) out.push_back(*run);
  }
  return out;
}

// Searches from the back, since an item started again has several runs. The pointer leads into
// runs and holds until runs changes.
const JournalItem* Journal::latestRun(std::string_view id) const {
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->id == id) return &*it;
  }
  return nullptr;
}

bool Journal::undoneSince(const JournalItem& run) const {
  // The index is computed from the address, so anything outside this journal's runs is turned away
  // before the subtraction.
  if (plan == nullptr || runs.empty() || &run < runs.data() || &run >= runs.data() + runs.size()) {
    return false;
  }
  // Restores count when they succeeded and came after the run. With runs A, R, A, where R reverts
  // A, the A at index 0 is undone by R at index 1, while the A at index 2 is not.
  for (auto it = runs.begin() + (&run - runs.data()) + 1; it != runs.end(); ++it) {
    if (it->state != ItemState::Success) continue;
    const RestoreItem* restore = plan->findRestore(it->id);
    if (restore && std::find(restore->reverts.begin(), restore->reverts.end(), run.id) !=
                       restore->reverts.end()) {
      return true;
    }
  }
  return false;
}

// Stricter than notDone: an item passed over, or one without an operation, is returned too if it
// has no run that stands. Empty means that everything is done or that there is no plan.
std::string Journal::firstNotDone() const {
  if (plan == nullptr) return {};
  for (const auto& item : plan->items) {
    const JournalItem* run = latestRun(item.id);
    if (!run || !goesOn(run->state) || undoneSince(*run)) return item.id;
  }
  return {};
}

const JournalItem* Journal::lastRun() const { return runs.empty() ? nullptr : &runs.back(); }

// The latest run decides, so an item that succeeded once and failed when run again is not done.
bool Journal::done(std::string_view id) const {
  const JournalItem* run = latestRun(id);
  return run && goesOn(run->state) && !undoneSince(*run);
}

bool Journal::skipped(std::string_view id) const {
  const JournalItem* run = latestRun(id);
  // A skip is stored with the number of runs recorded before it. If the item's latest run has
  // index 4, after is 5: a skip stored with 5 came after that run and holds, one stored with 4
  // came before it and no longer counts. Without a run, after is 0 and any skip of the item holds.
  const size_t after = run ? static_cast<size_t>(run - runs.data()) + 1 : 0;
  return std::any_of(skips.begin(), skips.end(),
                     [&](const auto& s) { return s.first == id && s.second >= after; });
}

std::vector<std::string> Journal::notDone() const {
  std::vector<std::string> out;
  if (plan == nullptr) return out;
  for (const auto& item : plan->items) {
    // An item without an operation (discovery) is the door's own reading of facts, which the
    // change's record keeps: the window makes it before the change begins.
    if (item.operation.empty()) continue;
    if (!done(item.id) && !skipped(item.id)) out.push_back(item.id);
  }
  return out;
}

// Chooses the place to go on from in this order: the first item a restore undid, an item of the
// last pair that did not go well, then the item after them. Here from is an index, and
// items.size() means that the plan's end is reached, which leaves point.from empty.
Journal::ResumePoint Journal::resumePoint() const {
  ResumePoint point;
  if (plan == nullptr || plan->items.empty()) return point;
  const auto& items = plan->items;
  auto indexOf = [&](std::string_view id) -> std::optional<size_t> {
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].id == id) return i;
    }
    return std::nullopt;
  };
  std::optional<size_t> from;
  // A restore took work away: the first item it undid runs again, and everything after it.
  for (size_t i = 0; i < items.size() && !from; ++i) {
    const JournalItem* run = latestRun(items[i].id);
    // Just the latest run is asked, so an item that was undone and has since run again does not
    // pull the change back.
    if (run && goesOn(run->state) && undoneSince(*run)) from = i;
  }
  if (!from) {
    // The last item of the plan that ran (restores aside), with the item it ran beside.
    const JournalItem* last = nullptr;
    for (auto it = runs.rbegin(); it != runs.rend() && !last; ++it) {
      if (plan->find(it->id)) last = &*it;
    }
    if (!last) {
      // Nothing ran yet: the first item the operator did not choose to pass over.
      for (size_t i = 0; i < items.size() && !from; ++i) {
        if (!skipped(items[i].id)) from = i;
      }
      if (!from) from = items.size();
    } else {
      // Relies on plan->find matching ids of plan->items alone; for any other id indexOf would be
      // empty.
      const size_t at = *indexOf(last->id);
      // The range to look at is one item, or two for a pair. Say A at index 3 runs with B at index
      // 4. If B started last, at is 4 and first becomes 3; if A started last, at is 3 and end
      // becomes 4. If A failed, from is 3 either way; if both went on, it is 5.
      size_t first = at, end = at;
      // A pair starts together, so its other half's run is the one just before.
      if (at > 0 && items[at - 1].runsWith == items[at].id) first = at - 1;
      // Both pointers lie in runs, so the smaller one is the earlier run.
      if (!items[at].runsWith.empty() && at + 1 < items.size() &&
          items[at + 1].id == items[at].runsWith && latestRun(items[at + 1].id) &&
          latestRun(items[at + 1].id) < last) {
        end = at + 1;
      }
      for (size_t i = first; i <= end && !from; ++i) {
        // A half that has no run does not stop the search; unless it was passed over, it is
        // reported in leftBehind below.
        const JournalItem* run = latestRun(items[i].id);
        if (run && !goesOn(run->state)) from = i;
      }
      if (!from) from = end + 1;
    }
  }
  if (*from < items.size()) {
    point.from = items[*from].id;
    // journalView turns Interrupted into resumeAsks; without a run the default state stays.
    if (const JournalItem* run = latestRun(point.from)) point.fromState = run->state;
  }
  // With from at 3, items 0 to 2 are not run again. If item 1 failed and was gone past, it is in
  // leftBehind as well, so that it is not forgotten.
  for (size_t i = 0; i < *from && i < items.size(); ++i) {
    point.notAgain.push_back(items[i].id);
    if (!done(items[i].id) && !skipped(items[i].id)) point.leftBehind.push_back(items[i].id);
  }
  return point;
}

namespace {
// A record that is not an object (a hand-edited or damaged line) is no record: everything that
// reads one reads its fields.
ordered_json recordOf(const ordered_json& event) {
  auto it = event.find("record");
  return it != event.end() && it->is_object() ? *it : ordered_json::object();
}
}  // namespace

// Replays the events in file order. A line that cannot be used is counted in skippedLines and
// passed over, so one damaged line does not cost the rest. The result points to plan, which must
// outlive it.
Journal parseJournal(std::string_view text, const Plan& plan) {
  Journal j;
  j.plan = &plan;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack its line break, as after a crash in the middle of a write; it then
    // runs to the end of the text and is judged like the others.
    std::string_view line = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    auto parsed = parseJson(line);
    // The order of the tests matters: indexing by key throws on an array, but on an object it adds
    // a null for a missing "event", which is then no string.
    if (!parsed || !parsed->is_object() || !(*parsed)["event"].is_string()) {
      ++j.skippedLines;
      continue;
    }
    const ordered_json& e = *parsed;
    const std::string event = e["event"].get<std::string>();
    // Reading a value as the wrong type throws; the catch below turns that into one more skipped
    // line.
    try {
      if (event == "begin") {
        j.id = fieldText(e, "id");
        j.began = fieldText(e, "at");
        j.cluster = fieldText(e, "cluster");
        j.by = holderFrom(e.value("by", ordered_json::object()));
        j.record = recordOf(e);
      } else if (event == "record") {
        j.record = recordOf(e);
      } else if (event == "start") {
        JournalItem run;
        run.id = fieldText(e, "item");
        // A run whose id the plan does not know is kept all the same, with phase and server at
        // their defaults.
        if (const PlanItem* p = plan.find(run.id)) {
          run.phase = p->phase;
          run.server = p->server;
        }
        run.started = fieldText(e, "at");
        j.runs.push_back(std::move(run));
      } else if (event == "command" || event == "end") {
        std::string id = fieldText(e, "item");
        JournalItem* run = nullptr;
        // Goes to the latest run of the item, so events of two items running side by side may be
        // mixed in the file.
        for (auto it = j.runs.rbegin(); it != j.runs.rend(); ++it) {
          if (it->id == id) {
            run = &*it;
            break;
          }
        }
        // A run takes one outcome: a second end event for it is counted as skipped and the first
        // one stands.
        if (!run || run->state != ItemState::Running) {
          ++j.skippedLines;
          continue;
        }
        if (event == "command") {
          run->command = fieldText(e, "command");
        } else {
          // An unknown state name, and "running" in an end event, both become Failed: the run is
          // over, and nothing shows that it went well.
          run->state = statusNamed(fieldText(e, "state")).value_or(ItemState::Failed);
          if (run->state == ItemState::Running) run->state = ItemState::Failed;
          run->ended = fieldText(e, "at");
          run->message = fieldText(e, "message");
          run->messageParts = messagePartsOf(e, "message");
          run->error = fieldText(e, "error");
          // An end event without a command leaves the one from the earlier command event in place.
          if (auto c = fieldText(e, "command"); !c.empty()) run->command = c;
          if (auto it = e.find("copies"); it != e.end() && it->is_array()) {
            for (const auto& c : *it) {
              if (!c.is_object()) continue;
              BackupCopy copy;
              copy.backupId = run->id;
              copy.server = fieldText(c, "server");
              copy.copy = fieldText(c, "copy");
              copy.target = fieldText(c, "target");
              // A size that is not a number throws here. The line is then counted as skipped, yet
              // the state, the messages and the copies already taken from it stay.
              copy.size = c.value("size", std::uint64_t{0});
              copy.sha256 = fieldText(c, "sha256");
              copy.owner = fieldText(c, "owner");
              copy.mode = fieldText(c, "mode");
              run->copies.push_back(std::move(copy));
            }
          }
        }
      } else if (event == "skip") {
        // The number of runs so far marks the skip's place among them, which skipped() compares
        // with the item's latest run.
        j.skips.emplace_back(fieldText(e, "item"), j.runs.size());
      } else if (event == "resume") {
        // Who went on with the change; nothing to keep.
      } else if (event == "close") {
        std::string state = fieldText(e, "state");
        // An unknown state reads as unfinished, so such a change can still be resumed or
        // discarded.
        j.state = state == "completed"   ? ChangeState::Completed
                  : state == "discarded" ? ChangeState::Discarded
                                         : ChangeState::Unfinished;
        j.ended = fieldText(e, "at");
      } else {
        ++j.skippedLines;
      }
    } catch (const std::exception&) {
      ++j.skippedLines;
    }
  }
  // Not until the last line is read is it known which runs have no outcome. The parser cannot tell
  // a dead program from a busy one, so a step running right now becomes Interrupted as well.
  for (auto& run : j.runs) {
    if (run.state == ItemState::Running) run.state = ItemState::Interrupted;
  }
  return j;
}

Result<Journal> readJournal(const std::filesystem::path& file, const Plan& plan) {
  auto text = readPrivateFile(file);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return fail(fmt::format("no journal {}", utf8Path(file)), ErrorKind::InvalidInput);
  Journal j = parseJournal(**text, plan);
  // The id comes from the begin event alone, so a file without a usable one is refused whatever
  // its other lines say.
  if (j.id.empty()) {
    return fail(fmt::format("{} is not a change journal", utf8Path(file)), ErrorKind::Parse);
  }
  return j;
}

Result<std::filesystem::path> findJournalFolder() {
  auto base =
      settingOrUserPath("TESK_DATA_DIR", UserFolder::Data, "tesk-ipchange", "the change journals");
  if (!base) return fail(std::move(base.error()));
  return *base / "journals";
}

// Gives up the reason for an empty path, which suits a default argument; placeKnown finds the
// reason again when the folder is used.
std::filesystem::path journalFolder() {
  return findJournalFolder().value_or(std::filesystem::path());
}

Result<std::filesystem::path> journalPath(const std::filesystem::path& folder,
                                          std::string_view id) {
  if (auto known = placeKnown(folder); !known) return fail(std::move(known.error()));
  if (!isJournalId(id)) {
    return fail(fmt::format("\"{}\" is not a change's id", id), ErrorKind::InvalidInput);
  }
  return folder / (std::string(id) + std::string(kJournalSuffix));
}

Result<std::vector<JournalSummary>> listJournals(const std::filesystem::path& folder) {
  if (auto known = placeKnown(folder); !known) return fail(std::move(known.error()));
  std::vector<JournalSummary> out;
  std::error_code ec;
  // A missing folder gives an empty list, not an error.
  if (!std::filesystem::exists(folder, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto& path = entry.path();
    if (path.extension() != kJournalSuffix || !entry.is_regular_file(ec)) continue;
    // The list shows where each change stopped, which needs no plan.
    auto j = readJournal(path, kNoPlan);
    // A file that cannot be read as a journal is left out, so that it does not hide the others.
    if (!j) continue;
    JournalSummary s;
    s.id = j->id;
    s.began = j->began;
    s.state = std::string(changeStateName(j->state));
    s.cluster = j->cluster;
    s.by = j->by;
    if (const JournalItem* last = j->lastRun()) {
      s.stoppedAt = last->id;
      s.stoppedState = std::string(statusName(last->state));
    }
    // The lock belongs to the cluster, not to the change, so the holder named may also be a
    // program that took it for a restore.
    if (j->state == ChangeState::Unfinished) s.heldBy = lockHolder(folder, j->cluster);
    out.push_back(std::move(s));
  }
  if (ec)
    return fail(fmt::format("cannot list {}: {}", utf8Path(folder), ec.message()), ErrorKind::Io);
  // Ids begin with the start time, so their order is the order of the changes.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  return out;
}

Result<std::vector<JournalSummary>> unfinishedJournals(const std::filesystem::path& folder) {
  auto all = listJournals(folder);
  if (!all) return all;
  std::erase_if(*all, [](const JournalSummary& s) { return s.state != "unfinished"; });
  return all;
}

// --- Writing. ----------------------------------------------------------------------------------

Result<std::unique_ptr<ChangeJournal>> ChangeJournal::hold(
    const std::filesystem::path& folder, const std::string& cluster, std::string id,
    const Holder& me, const std::function<Status()>& whileLocked) {
  // Made before the lock is taken, so that on an early return below its destructor gives the lock
  // back. The lock comes before whileLocked and the file, because the check and the writing both
  // count on being alone.
  std::unique_ptr<ChangeJournal> j(new ChangeJournal());
  j->id_ = std::move(id);
  j->cluster_ = cluster;
  auto lock = takeLock(folder, cluster, me, j->id_);
  if (!lock) return fail(std::move(lock.error()));
  j->lockFd_ = *lock;
  if (whileLocked) {
    if (auto ok = whileLocked(); !ok) return fail(std::move(ok.error()));
  }
  auto path = journalPath(folder, j->id_);
  if (!path) return fail(std::move(path.error()));
  j->file_ = *path;
  auto fd = openPrivateFile(j->file_);
  if (!fd) return fail(std::move(fd.error()));
  j->fd_ = *fd;
  return j;
}

Result<std::unique_ptr<ChangeJournal>> ChangeJournal::begin(const std::filesystem::path& folder,
                                                            std::string_view clusterName,
                                                            const ordered_json& record,
                                                            std::string program) {
  // The lock file lies in this folder too, so the folder must exist before the lock can be taken.
  if (auto ok = ensureFolder(folder); !ok) return fail(std::move(ok.error()));
  const std::string cluster(clusterName);
  if (cluster.empty()) {
    return fail("the record names no CM address, so its cluster cannot be told",
                ErrorKind::InvalidInput);
  }
  Holder me = thisProgram(std::move(program));
  // Asked under the lock, so that two programs beginning at once cannot both pass it.
  auto noneUnfinished = [&]() -> Status {
    auto open = unfinishedJournals(folder);
    if (!open) return fail(std::move(open.error()));
    for (const auto& s : *open) {
      if (s.cluster != cluster) continue;
      return fail(fmt::format("the change {} of this cluster, begun {} by {} on {}, is unfinished"
                              "{}: go on with it (tesk-ipchange run --resume {}) or close it "
                              "(tesk-ipchange run --abandon {}) before a new change",
                              s.id, s.began, s.by.user, s.by.machine,
                              s.stoppedAt.empty() ? std::string()
                                                  : fmt::format(" (it stopped at {}, {})",
                                                                s.stoppedAt, s.stoppedState),
                              s.id, s.id),
                  ErrorKind::InvalidInput);
    }
    return {};
  };
  // hold runs the check before it opens the new file, so the change being begun is not among those
  // looked at.
  auto j = hold(folder, cluster, newId(), me, noneUnfinished);
  if (!j) return fail(std::move(j.error()));
  ordered_json event = {{"event", "begin"},   {"id", (*j)->id_},      {"at", me.since},
                        {"cluster", cluster}, {"by", holderJson(me)}, {"record", record}};
  // If this first event cannot be written, j is destroyed and the lock ends. A file left without a
  // begin event is not taken for a journal.
  if (auto ok = (*j)->append(std::move(event)); !ok) return fail(std::move(ok.error()));
  return j;
}

Result<std::unique_ptr<ChangeJournal>> ChangeJournal::resume(const std::filesystem::path& folder,
                                                             std::string_view id,
                                                             std::string program) {
  auto path = journalPath(folder, id);
  if (!path) return fail(std::move(path.error()));
  // Read before the lock is held, because the cluster that names the lock is known from the file
  // alone.
  auto read = readJournal(*path, kNoPlan);  // its runs and state are enough
  if (!read) return fail(std::move(read.error()));
  if (read->state != ChangeState::Unfinished) {
    return fail(fmt::format("the change {} is {}; only an unfinished change goes on", id,
                            changeStateName(read->state)),
                ErrorKind::InvalidInput);
  }
  Holder me = thisProgram(std::move(program));
  // No check for unfinished changes is passed here: this change is itself one.
  auto held = hold(folder, read->cluster, read->id, me);
  if (!held) return fail(std::move(held.error()));
  std::unique_ptr<ChangeJournal> j = std::move(*held);
  // A last line cut by a crash would swallow the next event's start: a line break first.
  writeAll(j->fd_, "\n");
  // Every run the journal left without an outcome is over: this program did not start it.
  for (const auto& run : read->runs) {
    if (run.state != ItemState::Interrupted) continue;
    // Read back, the run would count as interrupted even without this event; the event adds an end
    // time and a message, and repeats the command.
    if (auto ok = j->append({{"event", "end"},
                             {"item", run.id},
                             {"at", now()},
                             {"state", statusName(ItemState::Interrupted)},
                             {"message", "interrupted: the program ended before the step did"},
                             {"error", ""},
                             {"command", run.command}});
        !ok) {
      return fail(std::move(ok.error()));
    }
  }
  if (auto ok = j->append({{"event", "resume"}, {"at", me.since}, {"by", holderJson(me)}}); !ok) {
    return fail(std::move(ok.error()));
  }
  return j;
}

// Writes no close event, so a change let go this way stays unfinished and can be resumed. The file
// is closed before the lock is given up, so the next holder finds no other writer.
ChangeJournal::~ChangeJournal() {
  if (fd_ >= 0) closeFile(fd_);
  unlock();
}

void ChangeJournal::unlock() {
  // close() and the destructor both come here, and the -1 set below makes the second call do
  // nothing. The text is emptied while the lock is still held; done later, it could wipe the next
  // holder's name.
  if (lockFd_ < 0) return;
  // The lock file stays: removing it would race another program that waits to take it.
  rewriteFile(lockFd_, "");
  closeFile(lockFd_);
  lockFd_ = -1;
}

Result<std::unique_ptr<ClusterLock>> ClusterLock::take(const std::filesystem::path& folder,
                                                       std::string_view cluster,
                                                       std::string program) {
  // Without this, calls that lack a cluster would all meet at one file, "cluster-.lock".
  if (cluster.empty()) {
    return fail("the record names no CM address, so its cluster cannot be told",
                ErrorKind::InvalidInput);
  }
  if (auto ok = ensureFolder(folder); !ok) return fail(std::move(ok.error()));
  auto fd = takeLock(folder, cluster, thisProgram(std::move(program)), "");
  if (!fd) return fail(std::move(fd.error()));
  std::unique_ptr<ClusterLock> lock(new ClusterLock());
  lock->cluster_ = std::string(cluster);
  lock->fd_ = *fd;
  return lock;
}

ClusterLock::~ClusterLock() {
  if (fd_ < 0) return;
  rewriteFile(fd_, "");
  closeFile(fd_);
}

Status ChangeJournal::append(ordered_json event) {
  // Line breaks inside texts are escaped by dump, which keeps an event on one line as parseJournal
  // needs. Bytes that are not UTF-8, which a command's output may hold, are replaced; by default
  // dump would throw on them.
  std::string line = event.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return fail("the change's journal is closed", ErrorKind::Io);
  // Written and flushed under mu_, so that events of several threads do not mix, and success means
  // that the event was flushed. A caller can thus have a step's start on disk before it runs the
  // step.
  if (!writeAll(fd_, line) || !flushToDisk(fd_)) {
    return fail(fmt::format("cannot write the change's journal {}", utf8Path(file_)),
                ErrorKind::Io);
  }
  return {};
}

Status ChangeJournal::recordFacts(const ordered_json& record) {
  return append({{"event", "record"}, {"at", now()}, {"record", record}});
}

Status ChangeJournal::started(std::string_view item) {
  // Opens the run in parseJournal. A command or end event without an earlier start of its item is
  // skipped there.
  return append({{"event", "start"}, {"item", item}, {"at", now()}});
}

Status ChangeJournal::command(std::string_view item, std::string_view shown) {
  return append({{"event", "command"}, {"item", item}, {"at", now()}, {"command", shown}});
}

Status ChangeJournal::ended(std::string_view item, const Outcome& o) {
  ordered_json event = {{"event", "end"},       {"item", item},
                        {"at", now()},          {"state", statusName(o.status)},
                        {"message", o.message}, {"error", o.error},
                        {"command", o.command}};
  // Beside the message rather than in its place: a journal stays readable by what read it before.
  putMessageParts(event, "message", o.messageParts);
  if (!o.copies.empty()) event["copies"] = o.copies;
  return append(std::move(event));
}

namespace {
// Of each item that makes copies, its first successful run that recorded any.
std::vector<const JournalItem*> firstCopyRuns(const Journal& j) {
  // If an item failed, then succeeded with 2 copies, then succeeded again with 3, the run with the
  // 2 is taken. The pointers lead into j.runs, so j must outlive them.
  std::vector<const JournalItem*> out;
  if (j.plan == nullptr) return out;
  for (const auto& item : j.plan->items) {
    if (!item.makesCopies) continue;
    for (const auto& run : j.runs) {
      if (run.id == item.id && run.state == ItemState::Success && !run.copies.empty()) {
        out.push_back(&run);
        break;
      }
    }
  }
  return out;
}
}  // namespace

std::vector<BackupCopy> recordedCopies(const Journal& j) {
  std::vector<BackupCopy> out;
  for (const JournalItem* run : firstCopyRuns(j)) {
    out.insert(out.end(), run->copies.begin(), run->copies.end());
  }
  return out;
}

std::string copiesTaken(const Journal& j) {
  std::string taken;
  // Compares the times as texts, which orders them correctly while they share one format and zone.
  // Without any copies the result is empty.
  for (const JournalItem* run : firstCopyRuns(j)) taken = std::max(taken, run->ended);
  return taken;
}

Result<CopiesFound> findCopies(const std::filesystem::path& folder, const Plan& plan,
                               std::string_view cluster, std::string_view change,
                               std::string_view stamp) {
  // Tells apart three cases: an error when the journal cannot be read, an empty optional when it
  // has no fitting copies, and the copies found.
  auto pick = [&](const std::string& id) -> Result<std::optional<CopiesFound>> {
    auto path = journalPath(folder, id);
    if (!path) return fail(path.error());
    auto j = readJournal(*path, plan);
    if (!j) return fail(j.error());
    CopiesFound found{j->id, recordedCopies(*j), copiesTaken(*j)};
    if (found.copies.empty()) return std::optional<CopiesFound>();
    if (!stamp.empty()) {
      // One copy whose name holds the stamp is enough for the whole set to be taken.
      bool carries = false;
      for (const auto& c : found.copies)
        carries = carries || c.copy.find(stamp) != std::string::npos;
      if (!carries) return std::optional<CopiesFound>();
    }
    return std::optional<CopiesFound>(std::move(found));
  };
  // A named change is the one place looked at: if it cannot be read or has no fitting copies, the
  // call fails and no other change is tried.
  if (!change.empty()) {
    auto one = pick(std::string(change));
    if (!one) return fail(one.error());
    if (!*one) {
      return fail(fmt::format("change {} recorded no copy of phase 1{}", change,
                              stamp.empty() ? "" : fmt::format(" with time stamp {}", stamp)),
                  ErrorKind::InvalidInput);
    }
    return std::move(**one);
  }
  auto all = listJournals(folder);
  if (!all) return fail(all.error());
  // listJournals puts the newest first, so the first change that fits is the newest. One that
  // cannot be read is passed over here and the next older one is tried.
  for (const auto& s : *all) {
    if (s.cluster != cluster) continue;
    auto one = pick(s.id);
    if (one && *one) return std::move(**one);
  }
  return fail(fmt::format("no change of the cluster at {} made from this machine recorded a copy "
                          "of phase 1{}: run phase 1 first",
                          cluster, stamp.empty() ? "" : fmt::format(" with time stamp {}", stamp)),
              ErrorKind::InvalidInput);
}

Status ChangeJournal::skipped(std::string_view item) {
  return append({{"event", "skip"}, {"item", item}, {"at", now()}});
}

Status ChangeJournal::firstUseRule(std::string_view rule, std::string_view by) {
  return append({{"event", "hostKeys"}, {"at", now()}, {"firstUse", rule}, {"by", by}});
}

Status ChangeJournal::hostKeyTrusted(std::string_view address, std::string_view keyType,
                                     std::string_view fingerprint, std::string_view by) {
  return append({{"event", "hostKey"},
                 {"at", now()},
                 {"address", address},
                 {"keyType", keyType},
                 {"fingerprint", fingerprint},
                 {"trustedBy", by}});
}

Status ChangeJournal::close(ChangeState state) {
  // append locks mu_ itself, so it must return before the guard below: a std::mutex cannot be
  // locked twice by one thread. The lock is given up even when the event could not be written, and
  // the caller gets that error.
  auto ok = append({{"event", "close"}, {"at", now()}, {"state", changeStateName(state)}});
  std::lock_guard<std::mutex> lock(mu_);
  unlock();
  return ok;
}

// --- The change record. ------------------------------------------------------------------------

namespace {

// The latest run of the item whose success completes the change, or null.
const JournalItem* completion(const Journal& j) {
  // Null both when the plan has no completing item and when that item has no run; the records
  // print "not run" for either.
  const PlanItem* item = j.plan ? j.plan->completing() : nullptr;
  return item ? j.latestRun(item->id) : nullptr;
}

}  // namespace

ordered_json changeRecordJson(const Journal& j) {
  // Lists runs, not items: an item tried three times has three entries, while "validation" below
  // shows just the latest run of the completing item.
  ordered_json items = ordered_json::array();
  for (const auto& run : j.runs) {
    items.push_back({{"item", run.id},
                     {"phase", run.phase},
                     {"server", run.server},
                     {"state", statusName(run.state)},
                     {"started", run.started},
                     {"ended", run.ended},
                     {"message", run.message},
                     {"error", run.error},
                     {"command", run.command}});
  }
  const JournalItem* validation = completion(j);
  return {{"change", j.id},
          {"began", j.began},
          {"state", changeStateName(j.state)},
          {"ended", j.ended},
          {"by", holderJson(j.by)},
          {"cluster", j.cluster},
          {"record", j.record},
          {"steps", std::move(items)},
          {"validation", validation ? std::string(statusName(validation->state)) : "not run"}};
}

std::string changeRecordText(const Journal& j) {
  std::string out;
  auto line = [&out](std::string_view s) {
    out += s;
    out += '\n';
  };
  line("TESK Public IP Change - change record");
  line(std::string(60, '='));
  line(fmt::format("Change:      {}", j.id));
  line(fmt::format("Cluster:     CM {}", j.cluster));
  line(fmt::format("Run by:      {} on {} ({})", j.by.user, j.by.machine, j.by.program));
  line(fmt::format("Began:       {}", j.began));
  line(fmt::format("State:       {}{}", changeStateName(j.state),
                   j.ended.empty() ? "" : fmt::format(" ({})", j.ended)));
  auto ips = [&](const char* group) {
    // Whatever the journal holds, only texts are shown.
    auto at = [&](const char* k) {
      // A missing group, a group that is no object and an address that is no text all give an
      // empty text; with none known the line reads "CM , SBC , Proxy ".
      auto g = j.record.is_object() ? j.record.find(group) : j.record.end();
      if (!j.record.is_object() || g == j.record.end() || !g->is_object()) return std::string();
      auto v = g->find(k);
      return v != g->end() && v->is_string() ? v->get<std::string>() : std::string();
    };
    return fmt::format("CM {}, SBC {}, Proxy {}", at("cm"), at("sbc"), at("proxy"));
  };
  line(fmt::format("Old addresses: {}", ips("oldIPs")));
  line(fmt::format("New addresses: {}", ips("newIPs")));
  line("");
  line("Steps:");
  for (const auto& run : j.runs) {
    // The widths are minimums: a longer id is not cut but pushes the columns after it to the
    // right. A run without a recorded end shows "-".
    line(fmt::format("  {:<11} {:<6} {:<12} {} -> {}", run.id, run.server, statusName(run.state),
                     run.started, run.ended.empty() ? "-" : run.ended));
    if (!run.message.empty()) line(fmt::format("      {}", run.message));
    if (!run.error.empty()) line(fmt::format("      error: {}", run.error));
    if (!run.command.empty()) line(fmt::format("      command: {}", run.command));
  }
  line("");
  const JournalItem* validation = completion(j);
  // States other than Success, Interrupted among them, are printed as failed here;
  // changeRecordJson gives the state's own name.
  line(fmt::format(
      "Validation:  {}",
      validation ? (validation->state == ItemState::Success ? "passed" : "failed") : "not run"));
  if (validation && !validation->message.empty()) line(fmt::format("  {}", validation->message));
  return out;
}

void to_json(ordered_json& j, const Holder& h) { j = holderJson(h); }

void to_json(ordered_json& j, const JournalItem& item) {
  j = {{"id", item.id},           {"phase", item.phase},
       {"server", item.server},   {"state", statusName(item.state)},
       {"started", item.started}, {"ended", item.ended},
       {"message", item.message}};
  // The order of these calls is the order of the keys, since ordered_json keeps the order of
  // insertion. The run's copies are not part of this form; recordedCopies gives them.
  putMessageParts(j, "message", item.messageParts);
  j["error"] = item.error;
  j["command"] = item.command;
}

void to_json(ordered_json& j, const JournalSummary& s) {
  j = {{"id", s.id},
       {"began", s.began},
       {"state", s.state},
       {"cluster", s.cluster},
       {"by", holderJson(s.by)},
       {"stoppedAt", s.stoppedAt},
       {"stoppedState", s.stoppedState},
       {"heldBy", s.heldBy ? holderJson(*s.heldBy) : ordered_json(nullptr)}};
}

JournalView journalView(const Journal& j) {
  // The last run may be a restore, while the resume point is an item of the plan. After a restore
  // that undid the last two items, stoppedAt names the restore and resumeFrom the first of the
  // two.
  const JournalItem* last = j.lastRun();
  const Journal::ResumePoint resume = j.resumePoint();
  // Filled by position, with several texts side by side: swapping two of them would still compile,
  // so the order must follow JournalView's own.
  return {j.id,
          j.began,
          j.by,
          j.cluster,
          std::string(changeStateName(j.state)),
          j.record,
          j.latest(),
          last ? last->id : "",
          last ? std::string(statusName(last->state)) : "",
          resume.from,
          resume.fromState == ItemState::Interrupted,
          j.notDone()};
}

void to_json(ordered_json& j, const JournalView& v) {
  j = {{"id", v.id},
       {"began", v.began},
       {"by", holderJson(v.by)},
       {"cluster", v.cluster},
       {"state", v.state},
       {"record", v.record},
       {"items", v.items},
       {"stoppedAt", v.stoppedAt},
       {"stoppedState", v.stoppedState},
       {"resumeFrom", v.resumeFrom},
       {"resumeAsks", v.resumeAsks},
       {"notDone", v.notDone}};
}

}  // namespace tesk::workflow
