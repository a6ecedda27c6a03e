/*
 * Runs a whole address change from the command line, and lists, prints, abandons or clears the
 * mark of one. A run takes its record from a settings file or, when resuming, from the change's
 * journal, completes the passwords, settles the host keys and only then begins or resumes the
 * change. The workflow's runner then walks the plan: RunCalls turns each item into a dispatcher
 * call and reports the outcome, and a printer shows the events as lines or as JSON. One record is
 * shared from start to end, so the facts and the password that discovery writes into it reach the
 * later calls. Progress goes to standard output through Output, while notes on stops and retries
 * go to standard error.
 */
#include "cli/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/change_marks.h"
#include "app/dispatcher.h"
#include "app/json_text.h"
#include "app/passwords.h"
#include "cli/change_inputs.h"
#include "cli/first_use.h"
#include "cli/mark.h"
#include "cli/subcommands.h"
#include "cli/ticker.h"
#include "core/json.h"
#include "ipchange/catalogue.h"
#include "ipchange/preview.h"
#include "ipchange/restore.h"
#include "ipchange/service.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "ssh/server_config.h"
#include "workflow/change_keeper.h"
#include "workflow/journal.h"
#include "workflow/runner.h"

namespace tesk::app {

const char* const kRunUsage =
    "  tesk-ipchange run [--yes] [--json] [--passwords -] [--report FILE] SETTINGS\n"
    "  tesk-ipchange run --resume [ID] [--from STEP] [--yes] [--json] [--passwords -] [SETTINGS]\n"
    "  tesk-ipchange run --from STEP [...] SETTINGS\n"
    "  tesk-ipchange run --list [--json]\n"
    "  tesk-ipchange run --abandon ID [--passwords -] [SETTINGS]\n"
    "  tesk-ipchange run --clear-mark [--yes] [--passwords -] SETTINGS\n"
    "  tesk-ipchange run --record ID [--json]\n"
    "      Makes the whole change of SETTINGS (the settings file the page saves) in the\n"
    "      console's order: discovery, phases 1 to 6 with the DNS and clock checks and the\n"
    "      switch, then validation, whose report goes to FILE (default\n"
    "      validation-report-<change>.txt). Every step is recorded in a journal of the change\n"
    "      in the user's data folder. Stops at the first step that fails and says how to go\n"
    "      on; asks before phase 3 (services stop) and before the switch unless --yes. Ctrl-C\n"
    "      cancels the running step and stops. Passwords the settings leave empty are asked\n"
    "      for without echo, or with --passwords - read from standard input as one JSON\n"
    "      object {\"cm\":...,\"sbc\":...,\"proxy\":...,\"hub\":...}. --json prints one JSON\n"
    "      object per event. --resume goes on with the last unfinished change (or change ID)\n"
    "      from where it stopped (the step that failed or was interrupted, else the step\n"
    "      after the last that ran; the first a restore undid), its record from the journal,\n"
    "      and asks before sending an interrupted step again unless --yes; --from starts at\n"
    "      STEP (an ID as the console shows it, or discovery, dns, timesync, switch,\n"
    "      validation), recording the steps before it that are not done as skipped. A new\n"
    "      change of a cluster whose change is unfinished is refused: --abandon ID closes\n"
    "      that one (recorded in its journal). An unfinished change is also marked on its CM\n"
    "      (/var/lib/tesk-ipchange/change.json, root's only), naming the change, the machine,\n"
    "      the operator, the program and the time: a change begun from another machine or by\n"
    "      another user is refused while it stands, naming who holds it. Completing or\n"
    "      abandoning the change removes it (--abandon asks for the CM's password, or takes\n"
    "      it from SETTINGS or --passwords -); --clear-mark removes a mark left behind (its\n"
    "      program killed, its CM out of reach), saying whose it was, once confirmed or with\n"
    "      --yes. --list lists the journals; --record prints a change's record. Exit 0 only\n"
    "      when validation passed and every step is done or was skipped; otherwise the change\n"
    "      completed with failures and stays unfinished.\n";

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using cli::Caller;
using cli::confirm;
using cli::discoverFacts;
using cli::fillPasswords;
using cli::handOn;
using cli::kMembers;
using cli::readSettings;
using cli::recordFrom;
using cli::seconds;
using ipchange::changePlan;
using ipchange::kDiscoveryItem;
using ipchange::kDnsItem;
using ipchange::kSwitchItem;
using ipchange::kTimeSyncItem;
using ipchange::kValidationItem;
using workflow::ChangeKeeper;
using workflow::Journal;
using workflow::PlanItem;

constexpr int kOk = 0;
constexpr int kFailed = 1;
// Returned for a command line that cannot be carried out as written; kFailed is for a sound
// command whose work did not succeed.
constexpr int kUsage = 2;

// What parse found, before any check of how the options fit together; runCommand makes those
// checks. The optional fields tell an option that was not given from one given with an empty
// value.
struct Options {
  std::string settings;
  bool yes = false;
  bool json = false;
  bool passwordsFromStdin = false;
  bool list = false;
  std::optional<std::string> record;
  std::optional<std::string> resume;  // empty: the last unfinished change
  // Empty means the run starts at the plan's first item or at the resume point.
  std::string from;
  // Empty means a name built from the change's id, which is not known until the change has begun.
  std::string report;
  std::optional<std::string> abandon;
  bool clearMark = false;
};

// Returns the exit code, so a caller can print the reason and leave in one statement.
int usage(const std::string& why) {
  fmt::print(stderr, "tesk-ipchange run: {}\nusage:\n{}", why, kRunUsage);
  return kUsage;
}

// Tells an id from a settings file by its characters: 1 to 64 of digits, a to f and dashes, with
// at least one dash. "12ab-34" passes; "cluster.json" fails on its letters and "abc" fails for
// want of a dash. A file named "a-1" would be taken for an id.
bool looksLikeId(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  }) && s.find('-') != std::string_view::npos;
}

// Returns the reason the arguments are refused, or nothing when o is filled. An option given twice
// keeps its last value, whereas a second settings file is an error.
std::optional<std::string> parse(const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i onto it, so the loop does not read
    // it again as an argument. At the end of the list it returns nothing and leaves i alone.
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      (void)name;
      return args[++i];
    };
    if (a == "--yes" || a == "-y") {
      o.yes = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--passwords") {
      auto v = value("--passwords");
      // Anything but a dash is refused, so a password typed straight after the option is not
      // accepted.
      if (!v || *v != "-") return "--passwords takes - (standard input)";
      o.passwordsFromStdin = true;
    } else if (a == "--report") {
      auto v = value("--report");
      if (!v) return "--report needs a file";
      o.report = *v;
    } else if (a == "--from") {
      auto v = value("--from");
      if (!v) return "--from needs a step";
      o.from = *v;
    } else if (a == "--record") {
      auto v = value("--record");
      if (!v) return "--record needs a change's id";
      o.record = *v;
    } else if (a == "--abandon") {
      auto v = value("--abandon");
      if (!v || !looksLikeId(*v)) return "--abandon needs a change's id";
      o.abandon = *v;
    } else if (a == "--clear-mark") {
      o.clearMark = true;
    } else if (a == "--resume") {
      // The empty string marks the option as given without an id. The next argument is consumed
      // only if it looks like one: in "--resume cluster.json" the file stays in the list and
      // becomes the settings on the next turn.
      o.resume = std::string();
      if (i + 1 < args.size() && looksLikeId(args[i + 1])) o.resume = args[++i];
    } else if (a.starts_with("-") && a != "-") {
      return fmt::format("unknown option \"{}\"", a);
    } else if (o.settings.empty()) {
      // A lone dash is not treated as an option, so it arrives here too and is taken as the
      // settings argument.
      o.settings = a;
    } else {
      return fmt::format("unexpected argument \"{}\"", a);
    }
  }
  return std::nullopt;
}

// --- Output: a line per event for people, or one JSON object per event for programs. --------

class Output {
 public:
  // Asks for escape sequences only on a terminal: the classic Windows console shows them as
  // text unless told otherwise, and then the line is drawn again with plain text.
  explicit Output(bool json)
      : json_(json),
        style_(tickerStyle(json, stdoutIsTerminal(), !json && enableTerminalEscapes())) {}

  bool json() const { return json_; }

  // Taken by value because makeValidUtf8 changes the object. The indent of -1 keeps the dump on
  // one line, which a reader that splits by lines relies on, and the flush lets it see each event
  // as it happens.
  void event(ordered_json e) {
    std::lock_guard lock(mu_);
    makeValidUtf8(e);
    fmt::print("{}\n", e.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    std::fflush(stdout);
  }

  // The lock spans clearing, printing and flushing, so a tick from another thread cannot land
  // between them and leave its text in the middle of the line.
  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    clearTicker();
    fmt::print("{}\n", text);
    std::fflush(stdout);
  }

  // A running step's line, redrawn in place on a terminal.
  void ticker(const std::string& text) {
    // style_ is const and can be read before the lock is taken. With no ticker style, nothing is
    // written and ticking_ stays false.
    if (style_ == TickerStyle::None) return;
    std::lock_guard lock(mu_);
    const std::string bytes = tickerDraw(style_, text, width_);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    ticking_ = true;
  }

  // Goes to standard error, so with --json the standard output still holds nothing but event
  // objects. A drawn ticker is cleared first, since both streams may share one terminal.
  void note(const std::string& text) {
    std::lock_guard lock(mu_);
    clearTicker();
    fmt::print(stderr, "{}\n", text);
  }

 private:
  // The caller must hold mu_, which is not recursive; taking it again here would deadlock. Without
  // a drawn ticker there is nothing to erase and no bytes are written.
  void clearTicker() {
    if (!ticking_) return;
    const std::string bytes = tickerClear(style_, width_);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    ticking_ = false;
  }

  const bool json_;
  const TickerStyle style_;
  size_t width_ = 0;
  bool ticking_ = false;
  // Guards width_ and ticking_ and keeps the output of different threads apart.
  std::mutex mu_;
};

// --- The run: the workflow's runner, fed with the dispatcher's calls and drawn by a printer. --

// What both printers write to standard error: where the run stopped and how to go on.
class Printer : public workflow::RunObserver {
 public:
  explicit Printer(Output& out) : out_(out) {}

  // Does nothing by default: JsonPrinter inherits it, so a program gets a start and an end event
  // for an item but no ticks between them.
  void onRunning(const PlanItem&, std::chrono::seconds) override {}

  // Not overridden by either printer, so a retry is told on standard error in both modes and has
  // no JSON event. With 30 s apart on the second of five attempts, the note ends "trying again in
  // 30 s (2 of 5)".
  void onAgain(const PlanItem&, const workflow::Outcome& o, std::chrono::seconds apart, int attempt,
               int attempts) override {
    out_.note(
        fmt::format("Validation failed ({}); services may still be starting: trying again "
                    "in {} s ({} of {})",
                    o.message, apart.count(), attempt, attempts));
  }

  // Each kind of stop gets its own advice. NotRecorded shows the error alone, without a command to
  // go on with; the other kinds name the item, the reason and the resume command.
  void onStopped(const workflow::RunStop& s) override {
    switch (s.kind) {
      case workflow::StopKind::NotRecorded:
        out_.note(s.error);
        return;
      case workflow::StopKind::NotConfirmed:
        out_.note(fmt::format("Stopped before {}: {}. Go on with: tesk-ipchange run --resume {}",
                              s.item, reason(s), s.change));
        return;
      case workflow::StopKind::Failed:
      case workflow::StopKind::ByOperator:
        // The two kinds differ in one phrase: an operator's stop reads "To go on with: ...", a
        // failure reads "Mend the cause, then go on with: ...".
        out_.note(fmt::format(
            "{} {}. {}go on with: tesk-ipchange run --resume {}", s.item, reason(s),
            s.kind == workflow::StopKind::ByOperator ? "To " : "Mend the cause, then ", s.change));
        return;
    }
  }

 protected:
  // Shared by the notes and the JSON events, so both give the same words. NotRecorded has no
  // phrase of its own and leaves the switch to return the raw error.
  static std::string reason(const workflow::RunStop& s) {
    switch (s.kind) {
      case workflow::StopKind::NotConfirmed:
        return "not confirmed";
      case workflow::StopKind::ByOperator:
        return "stopped by the operator";
      case workflow::StopKind::Failed:
        return fmt::format("failed{}", s.error.empty() ? std::string() : ": " + s.error);
      case workflow::StopKind::NotRecorded:
        break;
    }
    return s.error;
  }

  Output& out_;
};

// A line per event for people; on a terminal a running step's line counts its seconds.
class TerminalPrinter final : public Printer {
 public:
  // `cm`: the address the change names its cluster by.
  TerminalPrinter(Output& out, std::string cm) : Printer(out), cm_(std::move(cm)) {}

  void onChange(const workflow::RunStart& s) override {
    out_.line(fmt::format("Change {} of the cluster of CM {}{}", s.change, cm_,
                          s.resumed ? fmt::format(", going on from {}", s.from) : std::string()));
    out_.line(fmt::format("Journal: {}", s.journal));
  }

  void onStart(const PlanItem&) override {}

  void onRunning(const PlanItem& item, std::chrono::seconds elapsed) override {
    const auto s = elapsed.count();
    std::string pause;
    if (item.pauseSeconds > 0) {
      // Counts down the item's stated pause: with 60 s and 20 s elapsed it says at most 40 s left.
      // The max holds it at 0 once the step runs over, where 75 s elapsed would otherwise show
      // -15.
      pause = fmt::format(" (a required pause of {} s; at most {} s left)", item.pauseSeconds,
                          std::max<long long>(0, item.pauseSeconds - s));
    }
    out_.ticker(fmt::format("  …  {:<10} {:<6} running {} s{}", item.id, item.server, s, pause));
  }

  void onEnd(const PlanItem& item, const workflow::Outcome& o, Clock::duration took) override {
    // Begins with success or failure and then singles out two states. A state with no word of its
    // own here, such as Interrupted, is therefore shown as FAILED.
    const char* mark = o.status == workflow::ItemState::Success ? "ok" : "FAILED";
    if (o.status == workflow::ItemState::Warning) mark = "warning";
    if (o.status == workflow::ItemState::Cancelled) mark = "CANCELLED";
    out_.line(fmt::format("  {:<9} {:<10} {:<6} {:>8}  {}", mark, item.id, item.server,
                          seconds(took), o.message));
    // A warning may carry an error text as well; it is printed under the line just as a failure's
    // is.
    if (o.status != workflow::ItemState::Success && !o.error.empty())
      out_.line(fmt::format("      {}", o.error));
  }

  void onReport(const workflow::RunReport& r) override {
    out_.line(fmt::format("Validation {}: {}. Report: {}", r.passed ? "passed" : "FAILED",
                          r.summary, r.file));
  }

  void onDone(std::string_view change, const std::vector<std::string>& notDone) override {
    // Whether the change counts as completed rests on this list alone: one step in it is enough
    // for the wording with failures and the command to go on.
    if (notDone.empty()) {
      out_.line(fmt::format("Change {} completed.", change));
      return;
    }
    out_.line(
        fmt::format("Change {} completed with failures: not done: {}. It stays unfinished: "
                    "mend them and go on with tesk-ipchange run --resume {} --from STEP.",
                    change, fmt::join(notDone, ", "), change));
  }

 private:
  const std::string cm_;
};

// One JSON object per event for programs (the stops also as the terminal's notes).
class JsonPrinter final : public Printer {
 public:
  using Printer::Printer;

  void onChange(const workflow::RunStart& s) override {
    out_.event({{"event", "change"},
                {"change", s.change},
                {"journal", s.journal},
                {"from", s.from},
                {"resumed", s.resumed}});
  }

  void onStart(const PlanItem& item) override {
    out_.event({{"event", "start"},
                {"item", item.id},
                {"phase", item.phase},
                {"server", item.server},
                {"pauseSeconds", item.pauseSeconds}});
  }

  void onEnd(const PlanItem& item, const workflow::Outcome& o, Clock::duration took) override {
    out_.event({{"event", "end"},
                {"item", item.id},
                {"phase", item.phase},
                {"server", item.server},
                {"state", workflow::statusName(o.status)},
                {"seconds", std::chrono::duration<double>(took).count()},
                {"message", o.message},
                {"error", o.error},
                {"command", o.command}});
  }

  void onReport(const workflow::RunReport& r) override {
    out_.event({{"event", "report"}, {"file", r.file}, {"passed", r.passed}});
  }

  void onStopped(const workflow::RunStop& s) override {
    // The base class writes the operator's note first, then the event follows on standard output,
    // so a program's user still sees how to go on.
    Printer::onStopped(s);
    switch (s.kind) {
      // Without a record of the step there is no event either: the note on standard error is all
      // that is written.
      case workflow::StopKind::NotRecorded:
        return;
      case workflow::StopKind::NotConfirmed:
        out_.event(
            {{"event", "stopped"}, {"item", s.item}, {"reason", reason(s)}, {"change", s.change}});
        return;
      case workflow::StopKind::Failed:
      case workflow::StopKind::ByOperator:
        // Carries the whole resume command, so a program can show or start it without building it
        // from the id.
        out_.event({{"event", "stopped"},
                    {"item", s.item},
                    {"reason", reason(s)},
                    {"change", s.change},
                    {"resume", fmt::format("tesk-ipchange run --resume {}", s.change)}});
        return;
    }
  }

  void onDone(std::string_view change, const std::vector<std::string>& notDone) override {
    out_.event({{"event", "done"},
                {"change", change},
                {"state", notDone.empty() ? "completed" : "completed with failures"},
                {"notDone", notDone}});
  }
};

// How the run reaches the cluster: each item through the page's operation, by name, through the
// dispatcher; discovery as the page's reads; the validation answer kept as the report file.
class RunCalls {
 public:
  // Keeps references to the options, the output, the dispatcher and the record, so all four must
  // outlive this object. The record is changed through r_; the id is a copy.
  RunCalls(const Options& o, Output& out, Dispatcher& d, ipchange::IPChangeConfig& r,
           std::string id)
      : o_(o), out_(out), d_(d), caller_(d), r_(r), id_(std::move(id)) {}

  workflow::ItemRun run(const PlanItem& item,
                        const std::function<void(std::chrono::seconds)>& tick) {
    if (item.id == kDiscoveryItem) return discovery();
    // Stays empty when the runner wants no ticks. Otherwise it refers to tick by reference, so it
    // must not be used after this call has returned. The cast cuts to whole seconds: 1.9 s is
    // passed on as 1.
    std::function<void(Clock::duration)> ticker;
    if (tick) {
      ticker = [&tick](Clock::duration d) {
        tick(std::chrono::duration_cast<std::chrono::seconds>(d));
      };
    }
    // Each call waits on a caller of its own: the items of a pair run from two threads.
    Caller caller(d_);
    Answer a = caller.call(item.operation, argsFor(item), ticker);
    workflow::ItemRun run;
    run.outcome = outcomeOf(a);
    // Tells whether the call came back at all, which is separate from how the step ended: a step
    // that answered with a failure is answered, a call that broke off is not.
    run.answered = a.ok;
    if (item.makesCopies && run.outcome.status == workflow::ItemState::Success) sayWayBack(item);
    return run;
  }

  // A backup made again inside the change (after phase 4 may have rewritten its files) does not
  // replace the first copies as the way back: the operator is told which copies a restore uses.
  void sayWayBack(const PlanItem& item) {
    // The note is only information, so a journal that cannot be read leaves the step's own result
    // as it is.
    auto j = d_.Change().read(id_);
    if (!j) return;
    const workflow::JournalItem* first = nullptr;
    // Looks for the first successful run of this item that recorded copies; failed runs and runs
    // without copies cannot be the way back.
    for (const auto& run : j->runs) {
      if (run.id == item.id && run.state == workflow::ItemState::Success && !run.copies.empty()) {
        first = &run;
        break;
      }
    }
    const workflow::JournalItem* latest = j->latestRun(item.id);
    // Compares the journal entries themselves. A backup made once has the same entry as first and
    // latest, and nothing is said; one made twice with success has two, and the note gives the
    // time of the first.
    if (first && latest && first != latest) {
      out_.note(
          fmt::format("{}: the copies taken {} stay the change's way back; a restore uses "
                      "them, not these.",
                      item.id, first->ended));
    }
  }

  // With --yes the answer is given without a prompt. The runner decides which items to ask about;
  // this only words the question, with a plain "Run ...?" for an item that is neither the switch
  // nor in phase 3.
  bool confirmed(const PlanItem& item) const {
    if (o_.yes) return true;
    std::string question;
    if (item.id == kSwitchItem) {
      question = fmt::format("Switch to the new addresses (CM {}, SBC {}, Proxy {})?", r_.newIPs.cm,
                             r_.newIPs.sbc, r_.newIPs.proxy);
    } else if (item.phase == 3) {
      question = "Phase 3 stops the cluster's services and watchdogs. Go on?";
    } else {
      question = fmt::format("Run {}?", item.id);
    }
    return confirm(question);
  }

  // Moves a quit request into the flag that Caller shares. The answer then stays true on later
  // calls while the flag is set, even if the request itself has already been taken.
  static bool stopRequested() {
    if (takeQuitRequest()) Caller::stopRequested().store(true);
    return Caller::stopRequested().load();
  }

  // Discovery alone: what a resumed change still needs (the database password lives nowhere).
  bool discoverPassword() {
    auto a = caller_.call("GetMySQLPassword", ordered_json::array({r_.cmServer}));
    if (!a.ok) {
      out_.note(fmt::format("The database password could not be read on the CM: {}", a.payload));
      return false;
    }
    // The payload is a JSON string, so it is parsed to take off the quotes and undo the escapes;
    // used as it stands, the quotes would become part of the password.
    r_.mysqlPassword = ordered_json::parse(a.payload).get<std::string>();
    return true;
  }

  // Returns nothing, after a note with the cause, when the answer has no report or the file cannot
  // be written. The runner then has no report to announce, even though validation itself may have
  // passed.
  std::optional<workflow::RunReport> keepReport(const workflow::ItemRun& run) {
    const std::optional<workflow::ItemReport>& report = run.outcome.report;
    if (!report) {
      out_.note("the validation answer carries no report");
      return std::nullopt;
    }
    const std::string file =
        o_.report.empty() ? fmt::format("validation-report-{}.txt", id_) : o_.report;
    // Mode 0644 lets the owner write the report and other users read it.
    if (auto st = replaceFile(pathFromUtf8(file), report->text, 0644); !st) {
      out_.note(fmt::format("The validation report could not be written: {}", st.error().text()));
      return std::nullopt;
    }
    return workflow::RunReport{file, report->passed, report->summary};
  }

 private:
  ordered_json argsFor(const PlanItem& item) const {
    // Arguments come in three shapes. The clock check takes one object of servers, in which the CM
    // goes under "vcm"; DNS, switch and validation take the record alone; the remaining items add
    // their id, because the operation needs to know which step is meant.
    if (item.id == kTimeSyncItem) {
      ordered_json servers = {{"vcm", r_.cmServer},
                              {"sbc", r_.sbcServer},
                              {"proxy", r_.proxyServer},
                              {"hub", r_.hubServer}};
      return ordered_json::array({servers});
    }
    if (item.id == kDnsItem || item.id == kSwitchItem || item.id == kValidationItem) {
      return ordered_json::array({r_});
    }
    return ordered_json::array({r_, item.id});
  }

  // What an item's call came to: its outcome, or the failure of the call.
  workflow::Outcome outcomeOf(const Answer& a) const {
    if (!a.ok) {
      // A call that broke off because of a cancel or a stop is told apart from one that failed by
      // itself, so the runner need not treat the operator's Ctrl-C as a fault of the step.
      return workflow::failedCall(a.payload, a.kind == FailureKind::Cancelled || caller_.stopped());
    }
    if (a.outcome) return *a.outcome;
    // An answer without an outcome is counted as a failure: silence must not pass for a step that
    // succeeded.
    return workflow::failedCall("the answer carries no outcome", false);
  }

  // Recorded by the runner: discovery is several of the page's reads, none of them the item.
  workflow::ItemRun discovery() {
    // discoverFacts fills the shared record and returns an error text, empty when all went well.
    // Facts are handed to the keeper only on success, and through recordWithoutSecrets, so that
    // the journal does not receive the passwords in the record.
    ChangeKeeper& keeper = d_.Change();
    const std::string error = discoverFacts(caller_, r_);
    workflow::ItemRun run;
    workflow::Outcome& o = run.outcome;
    if (error.empty()) {
      o.status = workflow::ItemState::Success;
      o.message = fmt::format("cluster {}, CM version {}, files {} and {}", r_.clusterName,
                              r_.cmVersion, r_.clusterSBCFile, r_.clusterProxyFile);
      (void)keeper.recordFacts(ipchange::recordWithoutSecrets(r_));
    } else {
      // An error after a stop request is recorded as a cancelled step, not a failed one.
      o.status = caller_.stopped() ? workflow::ItemState::Cancelled : workflow::ItemState::Failed;
      o.error = error;
    }
    // True even for a failure: the reads have come to an end and their result is known.
    run.answered = true;
    return run;
  }

  const Options& o_;
  Output& out_;
  Dispatcher& d_;
  Caller caller_;
  ipchange::IPChangeConfig& r_;
  const std::string id_;
};

// Only reads the journals, so it needs neither settings nor passwords. An empty folder is no
// error: the text form says so and returns kOk, and the JSON form prints the list as it is.
int listChanges(const Options& o) {
  auto all = workflow::listJournals(workflow::journalFolder());
  if (!all) {
    fmt::print(stderr, "tesk-ipchange run: {}\n", all.error().text());
    return kFailed;
  }
  if (o.json) {
    ordered_json j = *all;
    fmt::print("{}\n", j.dump(2));
    return kOk;
  }
  if (all->empty()) {
    fmt::print("no change journals in {}\n", utf8Path(workflow::journalFolder()));
    return kOk;
  }
  fmt::print("{:<24} {:<26} {:<11} {:<16} {:<22} {}\n", "CHANGE", "BEGAN", "STATE", "CLUSTER (CM)",
             "STOPPED AT", "BY");
  for (const auto& s : *all) {
    std::string stopped =
        s.stoppedAt.empty() ? "-" : fmt::format("{} ({})", s.stoppedAt, s.stoppedState);
    // A change that some program holds right now is shown as running, whatever state its journal
    // gives.
    std::string state = s.heldBy ? "running" : s.state;
    fmt::print("{:<24} {:<26} {:<11} {:<16} {:<22} {}@{} ({})\n", s.id, s.began, state, s.cluster,
               stopped, s.by.user, s.by.machine, s.by.program);
  }
  return kOk;
}

// An id that cannot be turned into a journal path is a usage error and returns 2; a journal that
// cannot be read returns 1.
int printRecord(const Options& o) {
  auto path = workflow::journalPath(workflow::journalFolder(), *o.record);
  if (!path) return usage(path.error().text());
  auto j = workflow::readJournal(*path, changePlan());
  if (!j) {
    fmt::print(stderr, "tesk-ipchange run: {}\n", j.error().text());
    return kFailed;
  }
  if (o.json) {
    fmt::print("{}\n", workflow::changeRecordJson(*j).dump(2));
  } else {
    fmt::print("{}", workflow::changeRecordText(*j));
  }
  return kOk;
}

// Why a settings file given with --resume cannot serve the change (of another cluster: another CM
// old address, or another cluster name where both name one), or nothing.
std::optional<std::string> otherCluster(const ipchange::IPChangeConfig& settings,
                                        const ipchange::IPChangeConfig& change,
                                        const std::string& changeId) {
  // The CM addresses must match. The names count only when both are set: the same CM with one name
  // empty is accepted, while the same CM with the names "A" and "B" is refused.
  const std::string mine = ipchange::clusterOf(settings);
  const std::string its = ipchange::clusterOf(change);
  const bool namesDiffer = !settings.clusterName.empty() && !change.clusterName.empty() &&
                           settings.clusterName != change.clusterName;
  if (mine == its && !namesDiffer) return std::nullopt;
  const auto named = [](const ipchange::IPChangeConfig& r, const std::string& cm) {
    return r.clusterName.empty() ? fmt::format("CM {}", cm)
                                 : fmt::format("CM {} (cluster {})", cm, r.clusterName);
  };
  return fmt::format(
      "the settings file is of the cluster of {}, but change {} is of the cluster of {}: give "
      "the settings of the change's cluster, or name the change of this one (run --list)",
      named(settings, mine), changeId, named(change, its));
}

}  // namespace

namespace {

// Tells where a resumed change goes on and what it will not run again; asks (unless `yes`)
// before sending again a step that was interrupted, whose command may have done its work.
bool sayResumePoint(Output& out, const Journal& j, const Journal::ResumePoint& p, bool yes) {
  // No step is left to start from, so there is nothing to announce; runCommand deals with that
  // case itself.
  if (p.from.empty()) return true;
  std::string state = p.fromState ? std::string(workflow::statusName(*p.fromState)) : "not run";
  // The step's last run did well, but a restore has undone it since. Without this the note would
  // give a good state as the place to go on from, which would look like a mistake.
  if (const workflow::JournalItem* run = j.latestRun(p.from);
      run && workflow::goesOn(run->state) && j.undoneSince(*run)) {
    state = "undone by a restore";
  }
  out.note(fmt::format("Going on from {} ({}).", p.from, state));
  if (!p.notAgain.empty()) {
    std::vector<std::string> behind;
    for (const auto& id : p.leftBehind) {
      // A skip is named before the state of any run, so a step that ran, failed and was then
      // passed over is listed as skipped.
      const workflow::JournalItem* run = j.latestRun(id);
      behind.push_back(fmt::format("{} {}", id,
                                   j.skipped(id) ? "skipped"
                                   : run         ? std::string(workflow::statusName(run->state))
                                                 : "not run"));
    }
    out.note(fmt::format("Not run again: {} step(s) before it ({} … {}){}.", p.notAgain.size(),
                         p.notAgain.front(), p.notAgain.back(),
                         behind.empty()
                             ? std::string()
                             : fmt::format("; left as they ended: {}", fmt::join(behind, ", "))));
  }
  // A failed step is sent again without a question, since its end is known. An interrupted one may
  // have done its work on the server, and only the operator can check that.
  if (p.fromState == workflow::ItemState::Interrupted && !yes) {
    return confirm(fmt::format(
        "{} was interrupted: its command may have run. Check the server, then send it again?",
        p.from));
  }
  return true;
}

// Closes an unfinished change for good, recorded in its journal, and removes its mark from the
// CM: the cluster may then have a new change, whose phase 1 takes the copies a restore uses.
int abandonChange(const Options& o) {
  return abandonCommand(*o.abandon, {o.settings, o.yes, o.passwordsFromStdin});
}

}  // namespace

// The order matters throughout: options are checked before anything is read, passwords and host
// keys are settled before the change begins, and the change is held before the first step runs.
// The commands that list, print or abandon leave early, ahead of the demand for a terminal or
// --yes.
int runCommand(const std::vector<std::string>& args) {
  Options o;
  if (auto bad = parse(args, o)) return usage(*bad);
  if (o.list) return listChanges(o);
  if (o.record) return printRecord(o);
  if (o.abandon) return abandonChange(o);

  Output out(o.json);
  // Found out now rather than at phase 3, where a run in a script would otherwise meet a question
  // that nobody can answer.
  if (!o.yes && !stdinIsTerminal()) {
    return usage("without a terminal to confirm on, run needs --yes");
  }
  if (!o.yes && o.passwordsFromStdin) {
    return usage("--passwords - takes standard input, which confirming needs: add --yes");
  }
  // A mistyped step is refused before a journal is opened or a server reached.
  if (!o.from.empty() && !changePlan().find(o.from)) {
    return usage(fmt::format("no step \"{}\" in the change", o.from));
  }
  if (o.clearMark) {
    if (o.settings.empty()) return usage("--clear-mark needs a settings file");
    return clearMarkCommand({o.settings, o.yes, o.passwordsFromStdin});
  }

  // The record: the settings file's, or, going on with a change, its journal's.
  const std::filesystem::path folder = workflow::journalFolder();
  // Whether this holds a value tells the rest of the function if a change is being resumed or
  // begun.
  std::optional<Journal> resumed;
  ordered_json recordJson;
  if (o.resume) {
    std::string id = *o.resume;
    if (id.empty()) {
      auto open = workflow::unfinishedJournals(folder);
      if (!open) return fmt::print(stderr, "tesk-ipchange run: {}\n", open.error().text()), kFailed;
      if (open->empty()) {
        fmt::print(stderr, "tesk-ipchange run: no unfinished change to go on with\n");
        return kFailed;
      }
      // Without an id, the first entry of the unfinished list is the one to go on with.
      id = open->front().id;
    }
    auto path = workflow::journalPath(folder, id);
    if (!path) return usage(path.error().text());
    auto j = workflow::readJournal(*path, changePlan());
    if (!j) return fmt::print(stderr, "tesk-ipchange run: {}\n", j.error().text()), kFailed;
    // The journal is kept whole, as its id and record are both needed below; the record is copied
    // out so that both ways of starting meet in recordFrom.
    resumed = std::move(*j);
    recordJson = resumed->record;
  } else {
    if (o.settings.empty()) return usage("run needs a settings file");
    auto j = readSettings(o.settings);
    if (!j) return fmt::print(stderr, "tesk-ipchange run: {}\n", j.error().text()), kFailed;
    recordJson = std::move(*j);
  }
  auto record = recordFrom(recordJson);
  if (!record) return fmt::print(stderr, "tesk-ipchange run: {}\n", record.error().text()), kFailed;
  // The one record of the run: passwords are filled in here, and RunCalls keeps a reference to it,
  // so discovery's facts show up here too.
  ipchange::IPChangeConfig& r = *record;
  if (resumed && !o.settings.empty()) {
    // Passwords the operator keeps in a settings file of their own serve a resumed change too,
    // as long as the file is of the change's cluster: another cluster's settings would lend it
    // their passwords, and a resume without an id would go on with whichever change is newest.
    auto j = readSettings(o.settings);
    if (!j) return fmt::print(stderr, "tesk-ipchange run: {}\n", j.error().text()), kFailed;
    auto given = recordFrom(*j);
    if (!given) {
      return fmt::print(stderr, "tesk-ipchange run: {}\n", given.error().text()), kFailed;
    }
    if (auto other = otherCluster(*given, r, resumed->id)) {
      fmt::print(stderr, "tesk-ipchange run: {}\n", *other);
      return kFailed;
    }
    // Only gaps are filled: a password already in the change's record is kept, and nothing but the
    // password is taken from the settings file. Each member points to its server field, so one
    // loop covers them all.
    for (const auto& m : kMembers) {
      if ((r.*(m.server)).sshPassword.empty()) {
        (r.*(m.server)).sshPassword = ((*given).*(m.server)).sshPassword;
      }
    }
  }
  // The servers at the addresses the change reaches them by, so the prompts name those; again
  // once the passwords are in, so the Hub's jump host has the SBC's.
  handOn(r);
  if (auto st = fillPasswords(r, o.passwordsFromStdin); !st) {
    fmt::print(stderr, "tesk-ipchange run: {}\n", st.error().text());
    return kFailed;
  }
  handOn(r);
  // Before the CM's mark is read: the first login anywhere. Keys met for the first time are
  // trusted on the operator's word, on a terminal, or as ssh's accept-new with --yes (scripts)
  // or --accept-new-host-keys; addresses first met later in the change (the new ones after the
  // switch) follow the same rule as these.
  const std::string acceptedBy = o.yes ? std::string("--yes")
                                 : cli::acceptNewHostKeysGiven()
                                     ? std::string(cli::kAcceptNewHostKeys)
                                     : std::string();
  // Built after the second handOn, so that these copies have the final addresses, the passwords
  // and the Hub's jump host.
  std::vector<std::pair<std::string, ssh::ServerConfig>> servers;
  for (const auto& m : kMembers) servers.emplace_back(m.label, r.*(m.server));
  if (!acceptedBy.empty()) {
    fmt::print(stderr,
               "Host keys met for the first time are trusted and recorded ({}), as ssh's "
               "accept-new does.\n",
               acceptedBy);
  }
  auto trusted = cli::trustFirstUseKeys(servers, acceptedBy);
  // No change exists yet at this point, so a refused key leaves neither a journal nor an
  // unfinished change behind.
  if (!trusted) {
    fmt::print(stderr, "tesk-ipchange run: no change was begun: {}\n", trusted.error().text());
    return kFailed;
  }

  (void)catchQuitRequests();
  // Declared before the dispatcher, so it ends after it: once every call has come back, a
  // closed console window may take the process.
  struct SettleAtEnd {
    ~SettleAtEnd() { quitRequestSettled(); }
  } settleAtEnd;
  Dispatcher d(nullptr, Dispatcher::kWorkers, "run");
  ChangeKeeper& keeper = d.Change();
  // A new change goes through the marks, which can refuse it while another holds the cluster. A
  // resumed one is only taken up by the keeper here; its mark is dealt with further down, after
  // the announcement.
  auto begun = resumed ? keeper.resume(resumed->id) : d.Marks().begin(r);
  if (!begun) {
    fmt::print(stderr, "tesk-ipchange run: {}\n", begun.error().text());
    return kFailed;
  }
  const std::string id = begun->id;
  if (!acceptedBy.empty()) (void)keeper.firstUseRule("accept-new", acceptedBy);
  // The keys were accepted before there was a journal to write to, so they are entered now that
  // the change is open.
  for (const auto& k : *trusted) {
    (void)keeper.hostKeyTrusted(k.address, k.keyType, k.fingerprint, k.trustedBy);
  }
  // The start is chosen in three steps, the later ones overriding the earlier: the plan's first
  // item, a resumed change's resume point, then --from.
  std::string first = changePlan().items.front().id;
  if (resumed) {
    // Read again through the keeper, so that the resume point comes from the journal as it stands
    // now that the change is held, not from the copy read before the passwords were asked for.
    auto now = keeper.read(id);
    if (!now) return fmt::print(stderr, "tesk-ipchange run: {}\n", now.error().text()), kFailed;
    const Journal::ResumePoint point = now->resumePoint();
    first = point.from;
    // With --from the operator has named the step, so the resume point is neither announced nor
    // asked about.
    if (o.from.empty()) {
      if (!sayResumePoint(out, *now, point, o.yes)) {
        out.note(fmt::format("Not run again. Go on with: tesk-ipchange run --resume {}", id));
        return kFailed;
      }
    }
  }
  if (!o.from.empty()) {
    first = o.from;
    // Starting further on is the operator's choice to pass over what comes before: recorded,
    // so the change can complete without them.
    auto now = keeper.read(id);
    if (!now) return fmt::print(stderr, "tesk-ipchange run: {}\n", now.error().text()), kFailed;
    for (const auto& item : changePlan().items) {
      if (item.id == first) break;
      // Steps that are done or already skipped keep their entry, and an item without an operation
      // gets none. For a plan of A, B, C, D with A done and --from D, B and C are recorded as
      // skipped.
      if (item.operation.empty() || now->done(item.id) || now->skipped(item.id)) continue;
      if (auto st = keeper.skipped(item.id); !st) {
        return fmt::print(stderr, "tesk-ipchange run: {}\n", st.error().text()), kFailed;
      }
    }
  }
  // Only a resumed change can arrive here with no step to start from. It may be finished in full,
  // or each step may have run with some not done; the second case needs --from, because the
  // program does not pick a step by itself.
  if (first.empty()) {
    auto now = keeper.read(id);
    const auto left = now ? now->notDone() : std::vector<std::string>{};
    if (left.empty()) {
      out.note(fmt::format("Every step of change {} has succeeded already.", id));
      return kOk;
    }
    out.note(
        fmt::format("Every step of change {} has run; not done: {}. Run one again with "
                    "tesk-ipchange run --resume {} --from STEP.",
                    id, fmt::join(left, ", "), id));
    return kFailed;
  }
  // The runner's callbacks refer to calls, and the printers refer to out, so these objects are
  // declared before the runner and outlive it.
  RunCalls calls(o, out, d, r, id);
  JsonPrinter json(out);
  // A record without an old CM address falls back on the address the CM is reached by, so the
  // heading still names the cluster.
  TerminalPrinter terminal(out, r.oldIPs.cm.empty() ? r.cmServer.publicIP : r.oldIPs.cm);
  workflow::RunObserver& printer =
      out.json() ? static_cast<workflow::RunObserver&>(json) : terminal;
  // All the runner knows of this program: how to run an item, ask, notice a stop and keep the
  // report. Order, recording and retries stay on its side.
  workflow::RunParts parts{
      .plan = changePlan(),
      .keeper = keeper,
      .change = id,
      .run =
          [&calls](const PlanItem& item, const std::function<void(std::chrono::seconds)>& tick) {
            return calls.run(item, tick);
          },
      .confirm = [&calls](const PlanItem& item) { return calls.confirmed(item); },
      .stopRequested = &RunCalls::stopRequested,
      .keepReport = [&calls](const PlanItem&,
                             const workflow::ItemRun& run) { return calls.keepReport(run); },
  };
  workflow::ChangeRunner runner(std::move(parts), printer);
  // Announced before the mark is checked and before discovery, so the operator already has the
  // change's id and journal when one of these stops the run.
  runner.announce({id,
                   utf8Path(workflow::journalPath(folder, id).value_or(std::filesystem::path())),
                   first, resumed.has_value()});
  // A new change was marked by begin; a resumed one must have its mark agreed on here before any
  // step is sent to the cluster.
  if (resumed) {
    if (auto st = d.Marks().goOn(id, r); !st) {
      out.note(fmt::format("tesk-ipchange run: not gone on with: {}", st.error().text()));
      return kFailed;
    }
  }
  // Starting past discovery: the facts come from the journal (or the settings), and only the
  // database password, which nothing keeps, is fetched again; facts that are missing are
  // discovered whole first.
  if (first != kDiscoveryItem) {
    const bool factsKnown = !r.clusterName.empty() && !r.cmVersion.empty() &&
                            !r.clusterSBCFile.empty() && !r.clusterProxyFile.empty();
    // Both branches are negated, so true means that what the later steps need could not be had. In
    // the first branch only the password is read; in the second the discovery item runs through
    // the runner and is recorded like any other step.
    if (factsKnown ? !calls.discoverPassword()
                   : !runner.runOne(*changePlan().find(kDiscoveryItem))) {
      return kFailed;
    }
  }
  const bool completed = runner.runFrom(first);
  // A mark that stays on the CM is reported but does not alter the exit code: a completed change
  // still returns kOk, and the note says how to remove the mark.
  if (auto left = d.Marks().leftBehind()) {
    out.note(
        fmt::format("The change's mark could not be removed from the CM: {}. Remove it "
                    "with tesk-ipchange run --clear-mark SETTINGS.",
                    *left));
  }
  return completed ? kOk : kFailed;
}

const Subcommand kRunCommand{
    .name = "run",
    .synopsis = "Makes the whole change of a settings file, recorded in a journal",
    .usage = kRunUsage,
    .run = &runCommand,
};

}  // namespace tesk::app
