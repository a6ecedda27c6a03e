// The service stop phase against the simulated cluster through the real executors: each group
// of steps stops its server's services and no other server's, the Hub's steps reach it through
// the SBC, and a DM Server script that fails leaves the step done with its error shown.
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "integration/cluster/workflow_support.h"
#include "ipchange/service.h"
#include "ipchange/step_result.h"

namespace tesk::cluster {
namespace {

// Whether `ps -ef` on the server shows a process line holding the marker.
bool running(const std::string& server, const std::string& marker) {
  auto ps = runOn(server, "ps -ef");
  EXPECT_TRUE(ps.has_value()) << ps.error().text();
  if (!ps) return false;
  std::istringstream in(*ps);
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) != std::string::npos) return true;
  }
  return false;
}

class ServiceStopPhase : public SimClusterTest {
 public:
  // The services come back for whoever uses the cluster next.
  static void TearDownTestSuite() { EXPECT_TRUE(clusterCommand({"reset"})); }
};

TEST_F(ServiceStopPhase, EachGroupStopsItsOwnServerOnly) {
  const auto record = simRecord();
  struct Group {
    const char* server;
    const char* stepServer;
    int first;  // its first step: 3.2.first
  } groups[] = {{"sbc", "SBC", 1}, {"proxy", "Proxy", 4}, {"hub", "Hub", 7}};
  const char* markers[] = {"java -Ddm.cluster", "clusterapi"};
  for (const auto& g : groups) {
    for (const char* m : markers) ASSERT_TRUE(running(g.server, m)) << g.server << " " << m;
  }
  for (size_t gi = 0; gi < 3; ++gi) {
    const auto& g = groups[gi];
    SCOPED_TRACE(g.server);
    for (int i = 0; i < 3; ++i) {
      const std::string id = "3.2." + std::to_string(g.first + i);
      auto r = ipchange::ExecuteServiceStep(record, id);
      EXPECT_TRUE(r.success) << id << ": " << r.error;
      EXPECT_EQ(r.message, "执行完成");
      EXPECT_EQ(r.error, "");
      EXPECT_FALSE(r.warning);
      EXPECT_EQ(r.server, g.stepServer);
      EXPECT_TRUE(r.command.starts_with("sudo ")) << r.command;
    }
    for (const char* m : markers) EXPECT_FALSE(running(g.server, m)) << m;
    // The servers whose turn has not come yet still run theirs.
    for (size_t later = gi + 1; later < 3; ++later) {
      for (const char* m : markers) EXPECT_TRUE(running(groups[later].server, m)) << m;
    }
  }
  // The watchdogs are off, so the services stay gone past a watchdog round.
  std::this_thread::sleep_for(std::chrono::seconds(sim().watchdogIntervalSeconds + 2));
  for (const auto& g : groups) EXPECT_FALSE(running(g.server, "java -Ddm.cluster")) << g.server;

  // Stopping again is harmless: the commands ignore their own status.
  auto again = ipchange::ExecuteServiceStep(record, "3.2.1");
  EXPECT_TRUE(again.success);
  EXPECT_EQ(again.error, "");
}

TEST_F(ServiceStopPhase, CmStepsStopTheDmServerAndMoveTheGuardAside) {
  ASSERT_TRUE(running("cm", "java -Ddm.server"));
  // The guard daemon wakes every 20 s. Waking while 3.1.1 holds the services' lock, or between
  // the two steps, it starts the DM Server again, as it would on a real CM; this test checks what
  // the two commands do, so the guard skips its rounds (it runs the script only while it is
  // executable) and a round already under way gets a second to end. The move keeps the mode.
  ASSERT_TRUE(clusterCommand(
      {"exec", "cm", "chmod", "a-x", "/vldata/server/cmenv/guard/services_guard.sh"}));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto results = ipchange::StopCMServices(simRecord());
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_TRUE(r.success) << r.stepId << ": " << r.error;
    EXPECT_EQ(r.error, "");
  }
  EXPECT_FALSE(running("cm", "java -Ddm.server"));
  EXPECT_TRUE(running("cm", "java -Drocketmq.namesrv"));
  auto moved = runOn("cm",
                     "test -e /vldata/server/cmenv/guard/services_guard.sh.bak && "
                     "test ! -e /vldata/server/cmenv/guard/services_guard.sh");
  EXPECT_TRUE(moved.has_value()) << "the guard script was not moved aside";
}

TEST_F(ServiceStopPhase, ClusterRunAllStopsAllNine) {
  auto results = ipchange::StopClusterServices(simRecord());
  ASSERT_EQ(results.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(results[i].stepId, "3.2." + std::to_string(i + 1));
    EXPECT_TRUE(results[i].success) << results[i].error;
  }
  for (const char* s : {"sbc", "proxy", "hub"}) EXPECT_FALSE(running(s, "java -Ddm.cluster")) << s;
}

TEST_F(ServiceStopPhase, FailingDmServerScriptIsDoneWithItsError) {
  ASSERT_TRUE(clusterCommand(
      {"exec", "cm", "sh", "-c",
       "printf '#!/bin/sh\\necho dm_server: broken >&2\\nexit 1\\n' > /etc/init.d/dm_server"}));
  auto r = ipchange::ExecuteServiceStep(simRecord(), "3.1.1");
  EXPECT_TRUE(clusterCommand({"reset", "cm"}));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "执行完成");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error,
            "failed to run command: Process exited with status 1, stderr: dm_server: broken\n");
  EXPECT_EQ(r.command, "sudo /etc/init.d/dm_server stop");
  // Done, and a warning: never "ok" in a run or a plain success in the change's record.
  EXPECT_TRUE(r.warning);
  EXPECT_EQ(ipchange::outcomeOf(r).status, workflow::ItemState::Warning);
}

TEST_F(ServiceStopPhase, UnreachableHubKeepsTheCommand) {
  ASSERT_TRUE(clusterCommand({"link", "sbc-hub", "cut"}));
  auto r = ipchange::ExecuteServiceStep(simRecord(), "3.2.8");
  EXPECT_TRUE(clusterCommand({"link", "sbc-hub", "restore"}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "SSH 连接失败");
  EXPECT_EQ(r.command, "sudo /etc/init.d/clusterservice stop 2>&1 || true");
  EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace tesk::cluster
