// The console's step catalogue: page order, every step as its phase's own table gives it, and
// operations the dispatcher really has.
#include "ipchange/catalogue.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "ipchange/backup.h"
#include "ipchange/restart.h"
#include "ipchange/service.h"

namespace tesk::ipchange {
namespace {

TEST(Catalogue, PhasesAndStepsInPageOrder) {
  const auto phases = consoleCatalogue();
  // Ids and phase numbers are flattened into plain lists so that one comparison each covers order
  // and completeness: a missing, extra or swapped step fails the test.
  std::vector<int> numbers;
  std::vector<std::string> ids;
  for (const auto& p : phases) {
    numbers.push_back(p.number);
    for (const auto& s : p.steps) ids.push_back(s.id);
  }
  // The numbers leave out 2, and they need not match the ids: the last phase is number 6, while
  // its steps are 7.1 to 7.4.
  EXPECT_EQ(numbers, (std::vector<int>{1, 3, 4, 5, 6}));
  EXPECT_EQ(ids,
            (std::vector<std::string>{
                "1.1",   "1.2",   "1.3",   "1.4",   "1.5",   "1.6",   "1.7",   "1.8",   "3.1.1",
                "3.1.2", "3.2.1", "3.2.2", "3.2.3", "3.2.4", "3.2.5", "3.2.6", "3.2.7", "3.2.8",
                "3.2.9", "4.1",   "4.2",   "4.3",   "4.4",   "4.5",   "5.1",   "5.2",   "5.3",
                "5.4",   "5.5",   "5.6",   "5.7",   "5.8",   "7.1",   "7.2",   "7.3",   "7.4"}));
  // The index is the position on the page, not the phase number: phases[3] is phase 5. runAll is
  // optional, and phases 3 and 4 have none.
  EXPECT_EQ(phases[0].runAll, "ExecuteAllBackups");
  EXPECT_EQ(phases[1].runAll, std::nullopt);
  EXPECT_EQ(phases[2].runAll, std::nullopt);
  EXPECT_EQ(phases[3].runAll, "RestartAllServices");
  EXPECT_EQ(phases[4].runAll, "RestoreWatchdog");
}

TEST(Catalogue, StepsAsTheirTablesGiveThem) {
  const auto phases = consoleCatalogue();
  const auto& stops = phases[1].steps;
  const auto table = GetStopClusterServiceSteps();
  // The table covers only the 3.2.x steps. Steps 3.1.1 and 3.1.2 come before them in the phase,
  // hence the offset of 2: table[0] is compared with stops[2], which is 3.2.1.
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(stops[i + 2].server, table[i].server);
    EXPECT_EQ(stops[i + 2].key, table[i].key);
    EXPECT_EQ(stops[i + 2].operation, "ExecuteServiceStep");
  }
  EXPECT_EQ(stops[1].key, "stopWatchdog");
  EXPECT_EQ(stops[8].key, "stopWatchdog");  // 3.2.7, on the Hub
  EXPECT_EQ(stops[8].server, "Hub");

  const auto& updates = phases[2].steps;
  // Indexes here run from step 4.1, so updates[3] is 4.4 and updates[4] is 4.5, the point where
  // the operation changes from a config update to the database update.
  EXPECT_EQ(updates[0].key, "updateCMConfig");
  EXPECT_EQ(updates[2].server, "SBC");
  EXPECT_EQ(updates[3].operation, "ExecuteConfigUpdate");
  EXPECT_EQ(updates[4].key, "updateDatabase");
  EXPECT_EQ(updates[4].operation, "ExecuteDatabaseUpdate");

  // The pauses are the restart phase's own; the wait names no server.
  const auto& restarts = phases[3].steps;
  const auto restartTable = GetRestartSteps();
  // The loop below indexes both lists with one counter, so a difference in length has to end the
  // test here.
  ASSERT_EQ(restarts.size(), restartTable.size());
  std::vector<int> pauses;
  for (size_t i = 0; i < restarts.size(); ++i) {
    EXPECT_EQ(restarts[i].pauseSeconds, restartTable[i].waitSec);
    pauses.push_back(restarts[i].pauseSeconds);
  }
  // The loop only shows that catalogue and table agree. The literal list also catches a pause
  // changed in the table itself, which the catalogue would follow. The 60 seconds in sixth place
  // belong to step 5.6.
  EXPECT_EQ(pauses, (std::vector<int>{5, 5, 10, 10, 10, 60, 10, 10}));
  EXPECT_EQ(restarts[5].key, "waitZKRStartup");
  EXPECT_EQ(restarts[5].server, "-");
  EXPECT_EQ(phases[4].steps[0].key, "restoreCMWatchdog");
  for (const auto& p : phases) {
    for (const auto& s : p.steps) {
      // Only the restart phase, number 5, may carry pauses; a pause on a step of another phase
      // fails with that step's id.
      if (p.number != 5) {
        EXPECT_EQ(s.pauseSeconds, 0) << s.id;
      }
      EXPECT_FALSE(s.key.empty()) << s.id;
    }
  }
}

TEST(Catalogue, NamesOnlyOperationsTheDispatcherHas) {
  // Only the names are read from this dispatcher and no operation is called, so a null first
  // argument is enough.
  const auto names = app::Dispatcher(nullptr).OperationNames();
  const std::set<std::string> known(names.begin(), names.end());
  for (const auto& p : consoleCatalogue()) {
    // A phase without a run-all has no name to look up, and the optional must not be dereferenced
    // then.
    if (p.runAll) {
      EXPECT_TRUE(known.contains(*p.runAll)) << *p.runAll;
    }
    for (const auto& s : p.steps) EXPECT_TRUE(known.contains(s.operation)) << s.operation;
  }
}

TEST(Catalogue, Json) {
  // ordered_json keeps keys in the order they were inserted, which the text comparisons below
  // depend on; a plain json object would sort them.
  nlohmann::ordered_json j = consoleCatalogue();
  EXPECT_EQ(j[1]["runAll"], nullptr);
  // Comparing the dumped text pins the key names, their order and the value types at once: an
  // empty runsWith is written as an empty string, and askBefore as a boolean.
  EXPECT_EQ(j[3]["steps"][5].dump(),
            R"({"id":"5.6","key":"waitZKRStartup","server":"-","operation":"ExecuteRestartStep",)"
            R"("pauseSeconds":60,"runsWith":"","askBefore":false})");
  EXPECT_EQ(j[3]["steps"][6]["runsWith"], "5.8");
  EXPECT_EQ(j[1]["steps"][0]["askBefore"], true);
  // Forty characters end just after the runAll value, so this checks that number and runAll lead
  // the object without spelling out the steps.
  EXPECT_EQ(j[0].dump().substr(0, 40), R"({"number":1,"runAll":"ExecuteAllBackups")");
}

TEST(ChangePlan, IsTheConsolesOrderWithTheChecksTheSwitchAndValidation) {
  const auto& plan = changePlan();
  std::vector<std::string> ids;
  for (const auto& p : plan.items) ids.push_back(p.id);
  // Gives an id's position in the plan. An id that is not there gives ids.size(), one past the
  // last position.
  auto at = [&](const char* id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_EQ(ids.front(), "discovery");
  EXPECT_EQ(ids.back(), "validation");
  EXPECT_LT(at("1.8"), at("dns"));
  EXPECT_LT(at("timesync"), at("3.1.1"));
  EXPECT_LT(at("4.5"), at("switch"));
  EXPECT_LT(at("switch"), at("5.1"));
  // Equality rather than less-than: nothing may stand between the last restart and the first
  // watchdog step, whereas the switch does stand between 4.5 and 5.1.
  EXPECT_EQ(at("5.8") + 1, at("7.1"));
  EXPECT_EQ(plan.find("4.5")->operation, "ExecuteDatabaseUpdate");
  EXPECT_EQ(plan.find("5.6")->pauseSeconds, 60);

  // Every step of the console is an item of the plan, in the same order and as it lists it.
  std::vector<std::string> listed;
  for (const auto& phase : consoleCatalogue()) {
    for (const auto& s : phase.steps) {
      listed.push_back(s.id);
      const workflow::PlanItem* item = plan.find(s.id);
      // An assertion, because item is dereferenced in the lines that follow.
      ASSERT_NE(item, nullptr) << s.id;
      EXPECT_EQ(item->phase, phase.number) << s.id;
      EXPECT_EQ(item->server, s.server) << s.id;
      EXPECT_EQ(item->operation, s.operation) << s.id;
      EXPECT_EQ(item->pauseSeconds, s.pauseSeconds) << s.id;
    }
  }
  // Reduces the plan to the ids the console lists, which drops items such as discovery, dns and
  // switch. What remains must equal the console's list, so a step that is out of order or appears
  // twice in the plan fails.
  std::vector<std::string> steps;
  for (const auto& id : ids) {
    if (std::find(listed.begin(), listed.end(), id) != listed.end()) steps.push_back(id);
  }
  EXPECT_EQ(steps, listed);
}

TEST(ChangePlan, SaysHowEachItemRunsAndWhatUndoesIt) {
  const auto& plan = changePlan();
  // Each list is filled in plan order, so the comparisons below fix the order as well as the
  // members, and an item that newly gains one of these properties fails the test.
  std::vector<std::string> asked, together, copying;
  for (const auto& item : plan.items) {
    if (item.askBefore) asked.push_back(item.id);
    if (!item.runsWith.empty()) together.push_back(item.id + " with " + item.runsWith);
    if (item.makesCopies) copying.push_back(item.id);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"3.1.1", "switch"}));
  EXPECT_EQ(together, (std::vector<std::string>{"5.7 with 5.8"}));
  EXPECT_EQ(copying,
            (std::vector<std::string>{"1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8"}));
  std::vector<std::string> restores;
  for (const auto& r : plan.restores) {
    // A restore's id is the letter R before the id of the backup it undoes: the restore for 1.8 is
    // R1.8.
    EXPECT_EQ(r.id, "R" + r.undoes);
    EXPECT_EQ(r.operation, "RestoreBackup");
    restores.push_back(r.undoes);
  }
  EXPECT_EQ(restores, undoOrder());

  // The item a call runs, as the change keeper asks it.
  struct Call {
    const char* operation;
    const char* stepId;
    const char* item;
  };
  // A step id counts only together with its own operation: 4.1 is found for ExecuteConfigUpdate
  // but gives an empty id for ExecuteBackupStep. RestoreBackup is called with the backup's id and
  // gives the R item. The checks, the switch and the validation are found by operation alone, with
  // an empty step id.
  const Call calls[] = {
      {"ExecuteBackupStep", "1.2", "1.2"},
      {"ExecuteBackupStep", "4.1", ""},
      {"ExecuteConfigUpdate", "4.1", "4.1"},
      {"RestoreBackup", "1.8", "R1.8"},
      {"RestoreBackup", "4.1", ""},
      {"CheckAllDNS", "", "dns"},
      {"CheckTimeSync", "", "timesync"},
      {"SwitchToNewIP", "", "switch"},
      {"ValidateAllServers", "", "validation"},
      {"ExecuteBackupStep", "", ""},
      {"GetConfigFile", "", ""},
      {"", "", ""},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(plan.itemOf(c.operation, c.stepId), c.item) << c.operation << " " << c.stepId;
  }
}

}  // namespace
}  // namespace tesk::ipchange

namespace tesk::ipchange {
namespace {

// Putting a backup's copies back takes away the work of the steps that rewrite those files (and
// of the database update, for the dump): a resume runs them again.
TEST(Plan, EachRestoreNamesTheStepsWhoseWorkItTakesAway) {
  // Four restores, R1.2, R1.5, R1.6 and R1.7, all take away the work of step 4.1, so undoing any
  // one of them means that step has to run again.
  const std::map<std::string, std::vector<std::string>> want = {
      {"R1.1", {"4.2"}}, {"R1.2", {"4.1"}}, {"R1.3", {"4.3"}}, {"R1.4", {"4.4"}},
      {"R1.5", {"4.1"}}, {"R1.6", {"4.1"}}, {"R1.7", {"4.1"}}, {"R1.8", {"4.5"}},
  };
  // Keyed by restore id, so the order of the restores plays no part here; the order of steps
  // within one restore's list still does.
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& r : changePlan().restores) got[r.id] = r.reverts;
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tesk::ipchange
