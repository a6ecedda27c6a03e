// The change runner with a scripted way to run an item and an observer that writes down what it
// is told: the order of events, the stop at the first item that does not succeed, a refusal
// before an item that asks first, a pair of items started together, the completing item tried
// again, and the journal record of the item that no call records.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scratch.h"
#include "workflow/change_keeper.h"
#include "workflow/journal.h"
#include "workflow/runner.h"

namespace tesk::workflow {
namespace {

using namespace std::chrono_literals;

std::string kindName(StopKind k) {
  switch (k) {
    case StopKind::NotConfirmed:
      return "not-confirmed";
    case StopKind::Failed:
      return "failed";
    case StopKind::ByOperator:
      return "by-operator";
    case StopKind::NotRecorded:
      return "not-recorded";
  }
  return "?";
}

class Recorder final : public RunObserver {
 public:
  void onChange(const RunStart& s) override { add("change:" + s.from); }
  void onStart(const PlanItem& item) override { add("start:" + item.id); }
  void onRunning(const PlanItem& item, std::chrono::seconds elapsed) override {
    add(fmt::format("running:{}:{}", item.id, elapsed.count()));
  }
  void onEnd(const PlanItem& item, const Outcome& o, std::chrono::steady_clock::duration) override {
    add(fmt::format("end:{}:{}", item.id, statusName(o.status)));
  }
  void onAgain(const PlanItem& item, const Outcome&, std::chrono::seconds, int attempt,
               int attempts) override {
    add(fmt::format("again:{}:{}/{}", item.id, attempt, attempts));
  }
  void onReport(const RunReport& r) override {
    add(fmt::format("report:{}:{}", r.file, r.passed ? "passed" : "failed"));
  }
  void onStopped(const RunStop& s) override {
    add(fmt::format("stopped:{}:{}{}", s.item, kindName(s.kind),
                    s.error.empty() ? "" : ":" + s.error));
  }
  void onDone(std::string_view change, const std::vector<std::string>& notDone) override {
    add(fmt::format(
        "done:{}{}", change,
        notDone.empty() ? "" : " not done: " + fmt::format("{}", fmt::join(notDone, ","))));
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

ItemRun ran(ItemState status, std::string error = "", bool answered = true) {
  ItemRun r;
  r.outcome.status = status;
  r.outcome.message = std::string(statusName(status));
  r.outcome.error = std::move(error);
  r.answered = answered;
  return r;
}

// Answers each item with what the test scripted for it, in turn (success when nothing is left),
// and writes down which items were run, in order.
class Script {
 public:
  void then(const std::string& id, ItemRun r) {
    std::lock_guard lock(mu_);
    replies_[id].push_back(std::move(r));
  }
  // The item's run waits until `other` has been started (a pair's two halves).
  void waitFor(const std::string& id, const std::string& other) {
    std::lock_guard lock(mu_);
    waits_[id] = other;
  }

  ItemRun run(const PlanItem& item, const std::function<void(std::chrono::seconds)>& tick) {
    std::unique_lock lock(mu_);
    calls_.push_back(item.id);
    ticked_[item.id] = static_cast<bool>(tick);
    cv_.notify_all();
    if (auto w = waits_.find(item.id); w != waits_.end()) {
      const std::string other = w->second;
      if (!cv_.wait_for(lock, 10s, [&] { return called(other); })) {
        return ran(ItemState::Failed, other + " never started beside " + item.id);
      }
    }
    ItemRun r = ran(ItemState::Success);
    if (auto it = replies_.find(item.id); it != replies_.end() && !it->second.empty()) {
      r = it->second.front();
      it->second.pop_front();
    }
    lock.unlock();
    if (tick) tick(3s);
    return r;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool ticked(const std::string& id) {
    std::lock_guard lock(mu_);
    return ticked_[id];
  }

 private:
  bool called(const std::string& id) const {
    return std::find(calls_.begin(), calls_.end(), id) != calls_.end();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<ItemRun>> replies_;
  std::map<std::string, std::string> waits_;
  std::map<std::string, bool> ticked_;
  std::vector<std::string> calls_;
};

// Discovery-like item done by the runner itself, one that asks first, a pair, and the item that
// completes the change.
PlanItem item(const char* id, const char* server, const char* operation) {
  PlanItem i;
  i.id = id;
  i.server = server;
  i.operation = operation;
  return i;
}

Plan plan() {
  Plan p;
  p.items = {item("find", "CM", ""), item("stop", "-", "Stop"), item("one", "SBC", "Restart"),
             item("two", "Proxy", "Restart"), item("check", "-", "Check")};
  p.items[1].askBefore = true;
  p.items[2].runsWith = "two";
  p.items[3].pauseSeconds = 30;
  p.items[4].completes = true;
  return p;
}

class ChangeRunnerTest : public ::testing::Test {
 protected:
  ChangeRunnerTest() : dir_("tesk-runner"), plan_(plan()), keeper_("run", plan_, dir_.path()) {
    auto begun = keeper_.begin("192.0.2.10", {{"oldIPs", {{"cm", "192.0.2.10"}}}});
    EXPECT_TRUE(begun) << begun.error().text();
    if (begun) change_ = begun->id;
  }

  RunParts parts() {
    return RunParts{
        .plan = plan_,
        .keeper = keeper_,
        .change = change_,
        .run =
            [this](const PlanItem& item, const std::function<void(std::chrono::seconds)>& tick) {
              // Recorded as the dispatcher records a call that is an item of the change (the
              // runner records an item without an operation itself).
              if (item.operation.empty()) return script_.run(item, tick);
              EXPECT_TRUE(keeper_.started(item.id));
              ItemRun r = script_.run(item, tick);
              keeper_.ended(item.id, r.outcome);
              return r;
            },
        .confirm =
            [this](const PlanItem& item) {
              asked_.push_back(item.id);
              return yes_;
            },
        .stopRequested = [this] { return stop_; },
        .keepReport = [this](const PlanItem&, const ItemRun& r) -> std::optional<RunReport> {
          ++reports_;
          return RunReport{"report.txt", reportPasses_ && r.outcome.status == ItemState::Success,
                           "summary"};
        },
        .completingAttempts = 3,
        .completingApart = 1ms,
    };
  }

  testing::ScratchDir dir_;
  Plan plan_;
  ChangeKeeper keeper_;
  std::string change_;
  Script script_;
  Recorder seen_;
  std::vector<std::string> asked_;
  bool yes_ = true;
  bool stop_ = false;
  bool reportPasses_ = true;
  int reports_ = 0;
};

TEST_F(ChangeRunnerTest, RunsThePlanInOrderAndSaysItIsDone) {
  ChangeRunner runner(parts(), seen_);
  runner.announce({change_, "journal", "find", false});
  EXPECT_TRUE(runner.runFrom("find"));
  EXPECT_EQ(seen_.events(), (std::vector<std::string>{
                                "change:find",
                                "start:find",
                                "end:find:success",
                                "start:stop",
                                "running:stop:3",
                                "end:stop:success",
                                "start:one",
                                "start:two",
                                "running:one:3",
                                "end:one:success",
                                "end:two:success",
                                "start:check",
                                "running:check:3",
                                "end:check:success",
                                "report:report.txt:passed",
                                "done:" + change_,
                            }));
  EXPECT_EQ(asked_, std::vector<std::string>{"stop"});
  EXPECT_EQ(reports_, 1);
  // The second of a pair is not counted on the terminal's line: only the first ticks.
  EXPECT_TRUE(script_.ticked("one"));
  EXPECT_FALSE(script_.ticked("two"));
  // The item without an operation is recorded by the runner, since no call records it.
  auto path = journalPath(dir_.path(), change_);
  ASSERT_TRUE(path);
  auto journal = readJournal(*path, plan_);
  ASSERT_TRUE(journal) << journal.error().text();
  ASSERT_NE(journal->latestRun("find"), nullptr);
  EXPECT_EQ(journal->latestRun("find")->state, ItemState::Success);
  // An item with an operation is recorded by its call alone (here the script's stand-in for the
  // dispatcher), never a second time by the runner.
  EXPECT_EQ(std::count_if(journal->runs.begin(), journal->runs.end(),
                          [](const JournalItem& r) { return r.id == "stop"; }),
            1);
  // Everything done: the check's pass completed the change.
  EXPECT_EQ(journal->state, ChangeState::Completed);
}

// A best-effort item whose command failed warns: its end says so, and the change goes on.
TEST_F(ChangeRunnerTest, GoesOnPastAWarning) {
  script_.then("stop", ran(ItemState::Warning, "dm_server: exit 1"));
  ChangeRunner runner(parts(), seen_);
  EXPECT_TRUE(runner.runFrom("find"));
  const auto events = seen_.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "end:stop:warning"), events.end());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "done:" + change_);
}

struct StopCase {
  const char* name;
  const char* item;
  ItemRun reply;
  bool stopAfter;  // the operator asks to stop while the item runs
  const char* stop;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public ChangeRunnerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, StopsAtTheFirstItemThatDoesNotSucceed) {
  const StopCase& c = GetParam();
  script_.then(c.item, c.reply);
  RunParts p = parts();
  if (c.stopAfter) {
    p.run = [this, &c](const PlanItem& item,
                       const std::function<void(std::chrono::seconds)>& tick) {
      ItemRun r = script_.run(item, tick);
      if (item.id == c.item) stop_ = true;
      return r;
    };
  }
  ChangeRunner runner(std::move(p), seen_);
  EXPECT_FALSE(runner.runFrom("find"));
  const auto events = seen_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), c.stop);
  // Nothing after the item ran, and nothing was reported done.
  const auto calls = script_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), c.item);
  EXPECT_EQ(std::count(events.begin(), events.end(), "start:check"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopTest,
    ::testing::Values(StopCase{"failed", "find", ran(ItemState::Failed, "no cluster name"), false,
                               "stopped:find:failed:no cluster name"},
                      StopCase{"failedWithoutError", "stop", ran(ItemState::Failed), false,
                               "stopped:stop:failed"},
                      StopCase{"callRefused", "stop",
                               ran(ItemState::Failed, "connection refused", false), false,
                               "stopped:stop:failed:connection refused"},
                      StopCase{"cancelled", "stop", ran(ItemState::Cancelled, "cancelled"), false,
                               "stopped:stop:by-operator:cancelled"},
                      StopCase{"stoppedAfterSuccess", "stop", ran(ItemState::Success), true,
                               "stopped:stop:by-operator"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChangeRunnerTest, ARefusalStopsBeforeTheItemRuns) {
  yes_ = false;
  ChangeRunner runner(parts(), seen_);
  EXPECT_FALSE(runner.runFrom("find"));
  EXPECT_EQ(seen_.events(), (std::vector<std::string>{"start:find", "end:find:success",
                                                      "stopped:stop:not-confirmed"}));
  EXPECT_EQ(script_.calls(), std::vector<std::string>{"find"});
}

TEST_F(ChangeRunnerTest, StartsAPairTogetherAndReportsBothEnds) {
  // Each half waits for the other to have started: they can only both succeed side by side.
  script_.waitFor("one", "two");
  script_.waitFor("two", "one");
  script_.then("one", ran(ItemState::Failed, "restart failed"));
  ChangeRunner runner(parts(), seen_);
  EXPECT_FALSE(runner.runFrom("one"));
  EXPECT_EQ(seen_.events(), (std::vector<std::string>{
                                "start:one",
                                "start:two",
                                "running:one:3",
                                "end:one:failed",
                                "stopped:one:failed:restart failed",
                                "end:two:success",
                            }));
}

TEST_F(ChangeRunnerTest, TriesTheCompletingItemAgainWhileItAnswersWithoutPassing) {
  script_.then("check", ran(ItemState::Failed));
  script_.then("check", ran(ItemState::Failed));
  // Started at the check by the operator's choice, as `run --from` records it.
  for (const char* passed : {"stop", "one", "two"}) ASSERT_TRUE(keeper_.skipped(passed));
  ChangeRunner runner(parts(), seen_);
  EXPECT_TRUE(runner.runFrom("check"));
  EXPECT_EQ(
      seen_.events(),
      (std::vector<std::string>{
          "start:check", "running:check:3", "end:check:failed", "again:check:2/3", "start:check",
          "running:check:3", "end:check:failed", "again:check:3/3", "start:check",
          "running:check:3", "end:check:success", "report:report.txt:passed", "done:" + change_}));
  // Only the last answer is kept as the report.
  EXPECT_EQ(reports_, 1);
}

TEST_F(ChangeRunnerTest, GivesUpOnTheCompletingItemAfterItsAttemptsOrWhenItsCallFails) {
  for (int i = 0; i < 3; ++i) script_.then("check", ran(ItemState::Failed, "proxy down"));
  ChangeRunner runner(parts(), seen_);
  EXPECT_FALSE(runner.runFrom("check"));
  EXPECT_EQ(script_.calls().size(), 3u);
  EXPECT_EQ(seen_.events().back(), "stopped:check:failed:proxy down");
  EXPECT_EQ(reports_, 1);

  // A call that gives no answer is not tried again, and leaves no report.
  script_.then("check", ran(ItemState::Failed, "connection refused", false));
  Recorder seen;
  ChangeRunner again(parts(), seen);
  EXPECT_FALSE(again.runFrom("check"));
  EXPECT_EQ(seen.events(),
            (std::vector<std::string>{"start:check", "running:check:3", "end:check:failed",
                                      "stopped:check:failed:connection refused"}));
  EXPECT_EQ(reports_, 1);
}

TEST_F(ChangeRunnerTest, AReportThatDoesNotPassLeavesTheChangeUndone) {
  reportPasses_ = false;
  ChangeRunner runner(parts(), seen_);
  EXPECT_FALSE(runner.runFrom("check"));
  const auto events = seen_.events();
  EXPECT_EQ(events.back(), "report:report.txt:failed");
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("stopped:"); }),
            0);
}

// A check that passes completes the change only when every step is done or was passed over by
// choice: a step that failed and was gone past leaves it completed with failures, unfinished.
TEST_F(ChangeRunnerTest, APassingCheckAfterAFailedStepCompletesWithFailures) {
  script_.then("one", ran(ItemState::Failed, "exit 1"));
  {
    ChangeRunner runner(parts(), seen_);
    EXPECT_FALSE(runner.runFrom("find"));
  }
  ChangeRunner runner(parts(), seen_);
  EXPECT_FALSE(runner.runFrom("check"));
  EXPECT_EQ(seen_.events().back(), "done:" + change_ + " not done: one");
  auto j = keeper_.read(change_);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->state, ChangeState::Unfinished);
  auto open = unfinishedJournals(dir_.path());
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);

  // Run again and done, the step lets the next pass complete it.
  ChangeRunner again(parts(), seen_);
  EXPECT_TRUE(again.runFrom("one"));
  EXPECT_EQ(seen_.events().back(), "done:" + change_);
  j = keeper_.read(change_);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->state, ChangeState::Completed);
}

}  // namespace
}  // namespace tesk::workflow
