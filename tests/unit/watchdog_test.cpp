// The watchdog restore over a scripted executor: commands, and failures that keep the step going
// with their error kept.
#include "ipchange/watchdog.h"

#include <gtest/gtest.h>

#include "support/change_config.h"
#include "support/fake_executor.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;

IPChangeConfig sampleConfig() { return testing::changeConfig(); }

TEST(Watchdog, StepsAndBestEffort) {
  // Both calls below share this script, so its replies and refusals still apply to the second.
  auto script = std::make_shared<FakeScript>();
  // The text reports a missing backup, yet the step must pass: `|| true` hides mv's exit status,
  // leaving the output as the only trace.
  script->reply("mv ", "mv: cannot stat '/vldata/server/cmenv/guard/services_guard.sh.bak'\n");
  script->failOn("watchdog.sh", "failed to run command: exit 127, stderr: not found");
  script->refuse.emplace("192.0.2.14", Error("failed to dial: no route"));
  auto rs = RestoreWatchdog(sampleConfig(), fakeFactory(script));
  // A shorter result must stop the test here, because the checks below index up to rs[3].
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].command,
            "sudo mv /vldata/server/cmenv/guard/services_guard.sh.bak "
            "/vldata/server/cmenv/guard/services_guard.sh 2>&1 || true");
  EXPECT_TRUE(rs[0].success);
  EXPECT_EQ(rs[0].message, "守护进程恢复完成");
  EXPECT_EQ(rs[0].output, "mv: cannot stat '/vldata/server/cmenv/guard/services_guard.sh.bak'\n");
  EXPECT_EQ(rs[1].name, "启用守护进程（SBC）");
  EXPECT_EQ(rs[1].command, "sudo watchdog.sh enable 2>&1 || true");
  // A command that fails to run still counts as success with its error kept, whereas the failed
  // connection in rs[3] does not.
  EXPECT_TRUE(rs[1].success);
  EXPECT_EQ(rs[1].error, "failed to run command: exit 127, stderr: not found");
  EXPECT_EQ(rs[2].server, "Proxy");
  EXPECT_FALSE(rs[3].success);
  EXPECT_EQ(rs[3].message, "SSH 连接失败");
  // An unknown step id is reported through the message alone, with error left empty.
  auto m = ExecuteWatchdogStep(sampleConfig(), "7.5", fakeFactory(script));
  EXPECT_EQ(m.message, "步骤不存在");
  EXPECT_EQ(m.error, "");
}

}  // namespace
}  // namespace tesk::ipchange
