// The course of a whole change: its plan's items in order from a given one, each after the
// operator's yes where the plan asks for it, an item started beside the next where the plan says
// it runs with it, the item that completes the change tried again a few times while services may
// still be coming up, and a stop at the first item that does not succeed. It runs nothing itself:
// the front door hands it the way to run one item and draws what it reports through a
// RunObserver, so it knows no terminal, no JSON and no step of its own. One runner drives one
// change from one thread; the observer is called from that thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/change_keeper.h"
#include "workflow/outcome.h"
#include "workflow/plan.h"

namespace tesk::workflow {

// What one run of an item came to.
struct ItemRun {
  Outcome outcome;
  // The item's call gave an answer, so the outcome is the item's own rather than a failed call's:
  // only then is a failed completing item tried again, or its report (the outcome's) kept.
  bool answered = false;
};

// Runs one item and waits for it; `tick` (may be empty) is to be called about once a second
// meanwhile with the time since the item started. Called from two threads at once for a pair of
// items that run together.
using ItemCall = std::function<ItemRun(const PlanItem& item,
                                       const std::function<void(std::chrono::seconds)>& tick)>;

// Where the report the completing item's outcome carries was kept, and what it says.
struct RunReport {
  std::string file;
  bool passed = false;
  std::string summary;
};

// Why a run stopped before the end of the plan.
enum class StopKind {
  // The operator said no before an item that asks first.
  NotConfirmed,
  // The item did not succeed.
  Failed,
  // The operator stopped the run (or cancelled the item).
  ByOperator,
  // The journal refused to record the item's start, so it did not run.
  NotRecorded,
};

struct RunStop {
  std::string change;
  std::string item;
  StopKind kind = StopKind::Failed;
  // Failed: the item's error (may be empty); NotRecorded: why the journal refused.
  std::string error;
};

// The change a run drives, as it begins.
struct RunStart {
  std::string change;
  std::string journal;
  // The item it starts at.
  std::string from;
  bool resumed = false;
};

// What a front door is told as a run goes. Calls come in the order the events happen.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void onChange(const RunStart& start) = 0;
  virtual void onStart(const PlanItem& item) = 0;
  // About once a second while `item` runs (not for the second of a pair).
  virtual void onRunning(const PlanItem& item, std::chrono::seconds elapsed) = 0;
  virtual void onEnd(const PlanItem& item, const Outcome& outcome,
                     std::chrono::steady_clock::duration took) = 0;
  // The completing item did not succeed and is tried again after `apart`; `attempt` of
  // `attempts` comes next.
  virtual void onAgain(const PlanItem& item, const Outcome& outcome, std::chrono::seconds apart,
                       int attempt, int attempts) = 0;
  virtual void onReport(const RunReport& report) = 0;
  virtual void onStopped(const RunStop& stop) = 0;
  // Every item ran to the end and the completing one passed; `notDone` names the items of the
  // plan that were neither done nor passed over by the operator's choice (failed, never run):
  // with any, the change completed with failures and stays unfinished.
  virtual void onDone(std::string_view change, const std::vector<std::string>& notDone) = 0;
};

struct RunParts {
  const Plan& plan;
  // The change's keeper: records the items the runner runs itself (those without an operation,
  // which no call records on its way through the dispatcher).
  ChangeKeeper& keeper;
  std::string change;
  ItemCall run;
  // Whether the operator says yes to an item the plan asks before.
  std::function<bool(const PlanItem&)> confirm;
  // Whether the operator asked the whole run to stop.
  std::function<bool()> stopRequested;
  // Keeps the report the completing item's outcome carries; nothing when it could not be kept
  // (the door says why). Without it, the completing item's success is its pass.
  std::function<std::optional<RunReport>(const PlanItem&, const ItemRun&)> keepReport;
  // A failed completing item is tried this many times in all, this far apart.
  int completingAttempts = 4;
  std::chrono::milliseconds completingApart = std::chrono::seconds(20);
};

class ChangeRunner {
 public:
  ChangeRunner(RunParts parts, RunObserver& observer);

  // Tells the observer which change runs.
  void announce(const RunStart& start);
  // Runs the plan's items from `first` to the end; true when every item succeeded and the report
  // of the completing item passed, which the observer is then told as done.
  bool runFrom(std::string_view first);
  // Runs one item alone (an item a run starting further on needs first); true when it succeeded.
  bool runOne(const PlanItem& item);

 private:
  bool stopped() const;
  bool journaled(const PlanItem& item);
  bool completing(const PlanItem& item);
  bool together(const PlanItem& first, const PlanItem& second);
  bool finish(const PlanItem& item, const ItemRun& run, std::chrono::steady_clock::duration took);
  bool failed(const PlanItem& item, const Outcome& outcome);
  std::function<void(std::chrono::seconds)> tickerFor(const PlanItem& item);

  RunParts parts_;
  RunObserver& observer_;
  bool passed_ = false;
};

}  // namespace tesk::workflow
