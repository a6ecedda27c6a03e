// The service stop phase over a scripted executor: its eleven steps, the "sudo " in front of
// every command, the command kept when the connection fails, and the best-effort course that
// keeps a failed stop's error in the result.
#include "ipchange/service.h"

#include <nlohmann/json.hpp>

#include "ipchange/step_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/change_config.h"
#include "support/fake_executor.h"
#include "unit/support/log_capture.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;

// Holds the ids, order and exact command text of both groups. The first CM command has no "||
// true", so its failure reaches the caller as an error; where a command ends in "|| true", the
// shell reports success even if the stop itself failed.
TEST(ServiceStop, StepLists) {
  auto cm = GetStopCMServiceSteps();
  ASSERT_EQ(cm.size(), 2u);
  EXPECT_EQ(cm[0].id, "3.1.1");
  EXPECT_EQ(cm[0].name, "停止 DM Server");
  EXPECT_EQ(cm[0].command, "/etc/init.d/dm_server stop");
  EXPECT_EQ(cm[1].id, "3.1.2");
  EXPECT_EQ(cm[1].name, "停止守护进程");
  EXPECT_EQ(cm[1].command,
            "mv /vldata/server/cmenv/guard/services_guard.sh "
            "/vldata/server/cmenv/guard/services_guard.sh.bak 2>&1 || true");
  auto cluster = GetStopClusterServiceSteps();
  ASSERT_EQ(cluster.size(), 9u);
  const char* servers[] = {"SBC", "Proxy", "Hub"};
  const char* names[] = {"停止守护进程", "停止 Cluster 服务", "停止 Java 服务"};
  const char* commands[] = {"watchdog.sh disable 2>&1 || true",
                            "/etc/init.d/clusterservice stop 2>&1 || true",
                            "/home/env/java/stop_java.sh 2>&1 || true"};
  // Three servers times three commands: i / 3 picks the server and i % 3 the command. For i = 7
  // that is step 3.2.8, on the Hub (7 / 3 = 2), stopping the cluster service (7 % 3 = 1).
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(cluster[i].id, "3.2." + std::to_string(i + 1));
    EXPECT_EQ(cluster[i].server, servers[i / 3]);
    EXPECT_EQ(cluster[i].name, names[i % 3]);
    EXPECT_EQ(cluster[i].command, commands[i % 3]);
  }
}

TEST(ServiceStop, FailedStopIsDoneButKeepsItsError) {
  testing::LogCapture log;
  auto script = std::make_shared<FakeScript>();
  const std::string err = "failed to run command: Process exited with status 1, stderr: no dm";
  // The failure is scripted on the command, not the connection. A failed command leaves success
  // true and adds a warning, whereas a refused connection makes success false.
  script->failOn("dm_server", err);
  auto r = ExecuteServiceStep(testing::changeConfig(), "3.1.1", fakeFactory(script));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "执行完成");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error, err);
  EXPECT_EQ(r.command, "sudo /etc/init.d/dm_server stop");
  // Done, yet not a success: the change's record and the front doors show it as a warning.
  EXPECT_TRUE(r.warning);
  // A missing key would read as the default false and fail here; a result without a warning leaves
  // the key out.
  EXPECT_EQ(nlohmann::ordered_json(r).value("warning", false), true);
  // outcomeOf turns this success with a warning into Warning and carries the error text over
  // unchanged; goesOn then lets a run continue past it.
  const workflow::Outcome o = outcomeOf(r);
  EXPECT_EQ(o.status, workflow::ItemState::Warning);
  EXPECT_EQ(o.error, err);
  EXPECT_TRUE(workflow::goesOn(o.status));
  // Exactly these four messages must appear, in this order. The last one ends right after its
  // output label because the output is empty.
  EXPECT_THAT(log.messages(),
              ::testing::ElementsAre("[停止服务] 开始执行步骤: 3.1.1",
                                     "[停止服务] 3.1.1 - 停止 DM Server (服务器: CM)",
                                     "[停止服务] 执行命令: sudo /etc/init.d/dm_server stop",
                                     "[停止服务] 执行完成（有错误但继续）: " + err + ", 输出: "));
}

TEST(ServiceStop, SuccessfulStopAndItsServer) {
  auto script = std::make_shared<FakeScript>();
  script->reply("watchdog.sh", "watchdog disabled\n");
  // Step 3.2.7 is index 6 of the cluster list: 6 / 3 = 2 is the Hub and 6 % 3 = 0 the watchdog
  // command.
  auto r = ExecuteServiceStep(testing::changeConfig(), "3.2.7", fakeFactory(script));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "执行完成");
  EXPECT_EQ(r.output, "watchdog disabled\n");
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(r.warning);
  EXPECT_FALSE(nlohmann::ordered_json(r).contains("warning"));
  EXPECT_EQ(outcomeOf(r).status, workflow::ItemState::Success);
  EXPECT_EQ(r.server, "Hub");
  ASSERT_EQ(script->sent.size(), 1u);
  // The Hub is reached through a jump host, which the fake records as the hop, then the target.
  EXPECT_EQ(script->sent[0].host, "via:203.0.113.12>192.0.2.14");
  EXPECT_EQ(script->sent[0].command, "sudo watchdog.sh disable 2>&1 || true");
}

TEST(ServiceStop, FailedConnectionKeepsTheCommand) {
  auto script = std::make_shared<FakeScript>();
  script->refuse.emplace("203.0.113.13", Error("failed to dial: refused"));
  // Step 3.2.6 is index 5, the Proxy's Java stop, so the refused host is the one this step needs.
  auto r = ExecuteServiceStep(testing::changeConfig(), "3.2.6", fakeFactory(script));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "SSH 连接失败");
  EXPECT_EQ(r.error, "failed to dial: refused");
  // The command is filled in, sudo included, although nothing could be sent.
  EXPECT_EQ(r.command, "sudo /home/env/java/stop_java.sh 2>&1 || true");
}

TEST(ServiceStop, MissingStepHasNoError) {
  // A bare group prefix, one past the ninth cluster step, ids in neither group, and a leading
  // space: ids match whole, with no trimming.
  for (const char* id : {"3.1", "3.2.10", "9.9", "1.1", " 3.1.1"}) {
    SCOPED_TRACE(id);
    auto script = std::make_shared<FakeScript>();
    auto r = ExecuteServiceStep(testing::changeConfig(), id, fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stepId, id);
    EXPECT_EQ(r.message, "步骤不存在");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.command, "");
    // The id is looked up before connecting, so an unknown one opens no connection.
    EXPECT_EQ(script->opened, 0);
  }
}

TEST(ServiceStop, RunAllOverEachGroup) {
  auto script = std::make_shared<FakeScript>();
  script->refuse.emplace("203.0.113.12", Error("down"));
  script->refuse.emplace("192.0.2.14", Error("down"));
  auto cm = StopCMServices(testing::changeConfig(), fakeFactory(script));
  ASSERT_EQ(cm.size(), 2u);
  EXPECT_EQ(cm[0].stepId, "3.1.1");
  EXPECT_EQ(cm[1].stepId, "3.1.2");
  auto cluster = StopClusterServices(testing::changeConfig(), fakeFactory(script));
  ASSERT_EQ(cluster.size(), 9u);
  // A refused server does not end the run: all nine results come back in list order. The SBC's
  // indexes 0 to 2 and the Hub's 6 to 8 fail, while 3 to 5 succeed.
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(cluster[i].stepId, "3.2." + std::to_string(i + 1));
    EXPECT_EQ(cluster[i].success, i >= 3 && i < 6) << i;  // only the Proxy is reachable
  }
}

}  // namespace
}  // namespace tesk::ipchange
