#include "workflow/runner.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

namespace tesk::workflow {

using Clock = std::chrono::steady_clock;

ChangeRunner::ChangeRunner(RunParts parts, RunObserver& observer)
    : parts_(std::move(parts)), observer_(observer), passed_(parts_.plan.completing() == nullptr) {}

void ChangeRunner::announce(const RunStart& start) { observer_.onChange(start); }

bool ChangeRunner::runFrom(std::string_view first) {
  const auto& items = parts_.plan.items;
  auto it =
      std::find_if(items.begin(), items.end(), [&](const PlanItem& p) { return p.id == first; });
  for (; it != items.end(); ++it) {
    const PlanItem& item = *it;
    if (item.askBefore && !parts_.confirm(item)) {
      observer_.onStopped({parts_.change, item.id, StopKind::NotConfirmed, ""});
      return false;
    }
    bool ok;
    if (!item.runsWith.empty() && std::next(it) != items.end() &&
        std::next(it)->id == item.runsWith) {
      ok = together(item, *std::next(it));
      ++it;
    } else {
      ok = runOne(item);
    }
    if (!ok) return false;
  }
  if (!passed_) return false;
  std::vector<std::string> notDone;
  if (auto j = parts_.keeper.read(parts_.change)) {
    notDone = j->notDone();
  } else {
    notDone = {j.error().text()};
  }
  observer_.onDone(parts_.change, notDone);
  return notDone.empty();
}

bool ChangeRunner::runOne(const PlanItem& item) {
  if (item.operation.empty()) return journaled(item);
  if (item.completes) return completing(item);
  observer_.onStart(item);
  const auto started = Clock::now();
  ItemRun run = parts_.run(item, tickerFor(item));
  return finish(item, run, Clock::now() - started);
}

bool ChangeRunner::stopped() const { return parts_.stopRequested && parts_.stopRequested(); }

std::function<void(std::chrono::seconds)> ChangeRunner::tickerFor(const PlanItem& item) {
  return [this, &item](std::chrono::seconds elapsed) { observer_.onRunning(item, elapsed); };
}

// An item that no call records (discovery, which the runner's door makes of several reads) is
// recorded here, and does not run when its start cannot be.
bool ChangeRunner::journaled(const PlanItem& item) {
  observer_.onStart(item);
  if (auto st = parts_.keeper.started(item.id); !st) {
    observer_.onStopped({parts_.change, item.id, StopKind::NotRecorded, st.error().text()});
    return false;
  }
  const auto started = Clock::now();
  ItemRun run = parts_.run(item, {});
  parts_.keeper.ended(item.id, run.outcome);
  observer_.onEnd(item, run.outcome, Clock::now() - started);
  if (run.outcome.status != ItemState::Success) return failed(item, run.outcome);
  return true;
}

// Services restarted in the background and the guards may still be bringing processes up when
// the last steps end: a completing item that answered but did not pass is tried again a few times
// before the run gives up on it. Every attempt is recorded by the call that makes it.
bool ChangeRunner::completing(const PlanItem& item) {
  const int attempts = std::max(1, parts_.completingAttempts);
  for (int attempt = 1;; ++attempt) {
    observer_.onStart(item);
    const auto started = Clock::now();
    ItemRun run = parts_.run(item, tickerFor(item));
    if (run.outcome.status == ItemState::Success || !run.answered || attempt == attempts ||
        stopped()) {
      return finish(item, run, Clock::now() - started);
    }
    observer_.onEnd(item, run.outcome, Clock::now() - started);
    observer_.onAgain(item, run.outcome,
                      std::chrono::duration_cast<std::chrono::seconds>(parts_.completingApart),
                      attempt + 1, attempts);
    const auto until = Clock::now() + parts_.completingApart;
    while (Clock::now() < until && !stopped()) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(std::chrono::milliseconds(200), until - Clock::now()));
    }
    if (stopped()) return failed(item, failedCall("", true));
  }
}

bool ChangeRunner::together(const PlanItem& first, const PlanItem& second) {
  observer_.onStart(first);
  observer_.onStart(second);
  const auto started = Clock::now();
  ItemRun b;
  Clock::duration tookB{};
  // The second of the pair runs beside the first, as the console starts them.
  std::thread other([&] {
    b = parts_.run(second, {});
    tookB = Clock::now() - started;
  });
  ItemRun a = parts_.run(first, tickerFor(first));
  const auto tookA = Clock::now() - started;
  other.join();
  const bool okA = finish(first, a, tookA);
  // The second's end is reported even after the first failed: it ran all the same.
  const bool okB = finish(second, b, tookB);
  return okA && okB;
}

bool ChangeRunner::finish(const PlanItem& item, const ItemRun& run, Clock::duration took) {
  observer_.onEnd(item, run.outcome, took);
  if (item.completes && run.answered) {
    if (parts_.keepReport) {
      std::optional<RunReport> report = parts_.keepReport(item, run);
      passed_ = report && report->passed;
      if (report) observer_.onReport(*report);
    } else {
      passed_ = run.outcome.status == ItemState::Success;
    }
  }
  if (!goesOn(run.outcome.status)) return failed(item, run.outcome);
  if (stopped()) return failed(item, failedCall("", true));
  return true;
}

bool ChangeRunner::failed(const PlanItem& item, const Outcome& outcome) {
  const bool byOperator = stopped() || outcome.status == ItemState::Cancelled;
  observer_.onStopped({parts_.change, item.id, byOperator ? StopKind::ByOperator : StopKind::Failed,
                       outcome.error});
  return false;
}

}  // namespace tesk::workflow
