// The restart steps over a scripted executor: commands, the wait step,
// the pauses (recorded, not slept), failed commands that keep the step going with their error
// kept, and the output echoed into the log piece by piece.
#include "ipchange/restart.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/change_config.h"
#include "support/fake_executor.h"
#include "support/log_capture.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;

IPChangeConfig sampleConfig() { return testing::changeConfig(); }

// Takes the place of real sleeping: the function from `sleeper()` notes each pause in call order
// and returns at once. It captures `this`, so a Pauses must outlive the call it is handed to. The
// lock covers the writes only; the tests read `seconds` directly once the call has returned.
struct Pauses {
  std::mutex mu;
  std::vector<int> seconds;
  Sleeper sleeper() {
    return [this](std::chrono::seconds s) {
      std::lock_guard lk(mu);
      seconds.push_back(int(s.count()));
    };
  }
};

TEST(Restart, CommandsServersAndPauses) {
  auto script = std::make_shared<FakeScript>();
  Pauses pauses;
  auto results = RestartAllServices(sampleConfig(), fakeFactory(script), pauses.sleeper());
  ASSERT_EQ(results.size(), 8u);
  // One entry for each step, in step order. The 60 is the wait step 5.6 itself, which goes through
  // the same sleeper as the pauses after the other steps, so the test doesn't take a minute.
  EXPECT_EQ(pauses.seconds, (std::vector<int>{5, 5, 10, 10, 10, 60, 10, 10}));
  for (const auto& r : results) {
    EXPECT_TRUE(r.success) << r.stepId;
    EXPECT_EQ(r.error, "");
  }
  EXPECT_EQ(results[0].command, "sudo /etc/init.d/clusterservice restart");
  EXPECT_EQ(results[0].message, "重启完成");
  EXPECT_EQ(results[3].name, "重启 Java（SBC）");
  // The wait belongs to no server. Its command is only text for the report: nothing like it
  // appears among the commands sent, as the host list below shows.
  EXPECT_EQ(results[5].server, "");
  EXPECT_EQ(results[5].command, "sleep 60");
  EXPECT_EQ(results[5].message, "等待完成");
  // The earlier log is moved aside only if it exists, so a first run doesn't fail on `mv`. With
  // `-n`, flock gives up at once when the lock is held; with `-o` it closes the lock's descriptor
  // before running the script, so cluster processes left running by the script don't keep the lock
  // after it ends.
  EXPECT_EQ(
      results[6].command,
      "sudo -i bash -c 'mkdir -p -m 0700 /var/run/tesk-ipchange && { [ ! -e "
      "/tmp/sbc_restart.log ] || mv -f "
      "/tmp/sbc_restart.log /tmp/sbc_restart.log.$(date +%Y%m%d%H%M%S); } && nohup flock -n -o "
      "/var/run/tesk-ipchange/restart-5.7.lock bash -c \"/home/env/stop_cluster.sh && "
      "/home/env/start_cluster.sh\" > /tmp/sbc_restart.log 2>&1 &'");
  EXPECT_EQ(
      results[7].command,
      "sudo -i bash -c 'mkdir -p -m 0700 /var/run/tesk-ipchange && { [ ! -e /tmp/proxy_restart.log "
      "] || mv -f "
      "/tmp/proxy_restart.log /tmp/proxy_restart.log.$(date +%Y%m%d%H%M%S); } && nohup flock -n -o "
      "/var/run/tesk-ipchange/restart-5.8.lock bash -c \"/home/env/stop_cluster.sh && "
      "/home/env/start_cluster.sh\" > /tmp/proxy_restart.log 2>&1 &'");
  // Seven steps' commands, the wait contacting no server; the two background restarts each look
  // first whether one started before still runs.
  std::vector<std::string> hosts;
  for (const auto& s : script->sent) hosts.push_back(s.host);
  // Nine commands for seven steps: 5.1 to 5.5 send one each, while 5.7 and 5.8 send a look at the
  // lock and then the restart. The fifth goes to its server through 203.0.113.12.
  EXPECT_EQ(hosts,
            (std::vector<std::string>{"203.0.113.12", "203.0.113.13", "203.0.113.11",
                                      "203.0.113.12", "via:203.0.113.12>192.0.2.14", "203.0.113.12",
                                      "203.0.113.12", "203.0.113.13", "203.0.113.13"}));
  // The look prints "running" only when the lock file exists and its lock can't be taken. Without
  // the file, `test ! -e` succeeds and flock isn't reached, so looking doesn't create the file.
  EXPECT_EQ(script->sent[5].command,
            "sudo sh -c 'test ! -e /var/run/tesk-ipchange/restart-5.7.lock || flock -n "
            "/var/run/tesk-ipchange/restart-5.7.lock true || echo running'");
  // The look and the restart of a background step share one connection, so nine commands need
  // seven, and each one opened is closed again.
  EXPECT_EQ(script->opened, 7);
  EXPECT_EQ(script->closed, 7);
}

// Tells apart the ways a step can go wrong: a command that fails still counts as success with its
// error kept, while a refused connection or an unknown id fails the step.
TEST(Restart, FailuresAndMissingSteps) {
  auto script = std::make_shared<FakeScript>();
  script->failOn("clusterservice", "failed to run command: exit 3, stderr: not running");
  Pauses pauses;
  auto r = ExecuteRestartStep(sampleConfig(), "5.2", fakeFactory(script), pauses.sleeper());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "重启完成");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error, "failed to run command: exit 3, stderr: not running");
  // The failed command is followed by its pause all the same.
  EXPECT_EQ(pauses.seconds, std::vector<int>{5});

  // 5.1 runs on this host, so the step now fails before any command can be sent.
  script->refuse.emplace("203.0.113.12", Error("failed to dial: refused"));
  auto down = ExecuteRestartStep(sampleConfig(), "5.1", fakeFactory(script), pauses.sleeper());
  EXPECT_FALSE(down.success);
  EXPECT_EQ(down.message, "SSH 连接失败");
  EXPECT_EQ(down.error, "failed to dial: refused");
  // Ids are compared exactly: the trailing blank in "5.6 " makes it unknown instead of naming the
  // wait.
  for (const char* id : {"5.9", "", "5.6 "}) {
    auto m = ExecuteRestartStep(sampleConfig(), id, fakeFactory(script), pauses.sleeper());
    EXPECT_FALSE(m.success);
    EXPECT_EQ(m.message, "步骤不存在");
    EXPECT_EQ(m.error, "");
  }
  EXPECT_EQ(pauses.seconds, std::vector<int>{5});  // no pause after either

  // The wait succeeds with every server down.
  script->refuse.emplace("203.0.113.11", Error("x"));
  script->refuse.emplace("203.0.113.13", Error("x"));
  auto wait = ExecuteRestartStep(sampleConfig(), "5.6", fakeFactory(script), pauses.sleeper());
  EXPECT_TRUE(wait.success);
  // The 5 is left from step 5.2 above and the 60 is the wait; the refused connection and the
  // unknown ids added nothing between them.
  EXPECT_EQ(pauses.seconds, (std::vector<int>{5, 60}));
}

TEST(Restart, DurationLeavesThePauseOut) {
  auto script = std::make_shared<FakeScript>();
  // This sleeper really sleeps, unlike the others here. A duration that took in the 0.3 s pause
  // would exceed the 0.25 bound, which leaves the scripted command ample time.
  auto r = ExecuteRestartStep(sampleConfig(), "5.3", fakeFactory(script), [](std::chrono::seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  EXPECT_LT(r.duration, 0.25);
}

// The log's messages that contain `marker`.
std::vector<std::string> messages(const testing::LogCapture& log, std::string_view marker) {
  std::vector<std::string> out;
  for (auto& m : log.messages()) {
    if (m.find(marker) != std::string::npos) out.push_back(m);
  }
  return out;
}

TEST(RestartLog, OutputEchoedPieceByPiece) {
  testing::LogCapture log;
  auto script = std::make_shared<FakeScript>();
  // Four lines, of which the second is empty and the third holds only blanks. The log skips both
  // but still counts them, so "b" appears as output 4, not 2. The result keeps the text unchanged.
  script->reply("dm_server", "a\n\n  \nb");
  auto r =
      ExecuteRestartStep(sampleConfig(), "5.3", fakeFactory(script), [](std::chrono::seconds) {});
  EXPECT_EQ(r.output, "a\n\n  \nb");
  EXPECT_EQ(messages(log, "[重启服务]"),
            (std::vector<std::string>{
                "[重启服务] 开始执行步骤: 5.3",
                "[重启服务] 5.3 - 重启 DM Server (服务器: CM)",
                "[重启服务] 执行命令: sudo /etc/init.d/dm_server restart",
                "[重启服务] ⏳ 正在执行命令，等待远程服务器响应...",
                "[重启服务] ===== SSH 输出开始 (步骤 5.3) =====",
                "[重启服务] [输出-1] a",
                "[重启服务] [输出-4] b",
                "[重启服务] ===== SSH 输出结束 (步骤 5.3) =====",
                "[重启服务] ✅ 执行成功: 5.3",
            }));
}

TEST(RestartLog, FailedRestartLogsTheErrorTwice) {
  testing::LogCapture log;
  auto script = std::make_shared<FakeScript>();
  script->failOn("start_java", "failed to run command: exit 1, stderr: boom");
  ExecuteRestartStep(sampleConfig(), "5.5", fakeFactory(script), [](std::chrono::seconds) {});
  auto lines = messages(log, "[重启服务]");
  // Must stop the test when it fails: `lines.end() - 3` below would otherwise point before the
  // start of the vector.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 3, lines.end()),
      (std::vector<std::string>{
          "[重启服务] ⚠️ 命令无输出",
          "[重启服务] ⚠️ 执行完成（有错误但继续）: failed to run command: exit "
          "1, "
          "stderr: "
          "boom",
          "[重启服务] 错误详情: failed to run command: exit 1, stderr: boom"}));
  // 5.5 is no background restart, so this message is missing so far. The same capture then runs on
  // through 5.8, and the one message found afterwards must come from that step.
  EXPECT_EQ(messages(log, "使用 root 环境").size(), 0u);
  ExecuteRestartStep(sampleConfig(), "5.8", fakeFactory(script), [](std::chrono::seconds) {});
  EXPECT_EQ(
      messages(log, "使用 root 环境"),
      std::vector<std::string>{
          "[重启服务] 使用 root 环境后台执行并记录日志到 /tmp/proxy_restart.log: " +
          std::string(
              "sudo -i bash -c 'mkdir -p -m 0700 /var/run/tesk-ipchange && { [ ! -e "
              "/tmp/proxy_restart.log ] || mv -f "
              "/tmp/proxy_restart.log /tmp/proxy_restart.log.$(date +%Y%m%d%H%M%S); } && nohup "
              "flock -n -o "
              "/var/run/tesk-ipchange/restart-5.8.lock bash -c \"/home/env/stop_cluster.sh && "
              "/home/env/start_cluster.sh\" > /tmp/proxy_restart.log 2>&1 &'")});
}

// A background restart that a killed run started may still be stopping and starting the cluster:
// the step waits while its lock is held, and gives up without starting a second one.
TEST(Restart, ABackgroundRestartStillRunningIsWaitedForAndNeverStartedTwice) {
  struct Case {
    const char* label;
    int busyChecks;  // how many looks find the earlier run still holding its lock
    bool started;
  } cases[] = {{"none running", 0, true}, {"ends meanwhile", 3, true}, {"never ends", 1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto script = std::make_shared<FakeScript>();
    int looks = 0;
    // Answers a look at the lock with "running" until the case's count is used up, and any other
    // command with nothing. For "ends meanwhile", looks 1 to 3 find it running and the fourth
    // finds it free, so the restart starts.
    script->handler = [&](const std::string& command) -> Result<std::string> {
      if (command.find("flock -n /var/run/tesk-ipchange/restart-5.7.lock true") ==
          std::string::npos)
        return std::string();
      return ++looks <= c.busyChecks ? std::string("running\n") : std::string();
    };
    int slept = 0;
    auto r = ExecuteRestartStep(sampleConfig(), "5.7", fakeFactory(script),
                                [&](std::chrono::seconds s) { slept += int(s.count()); });
    // "nohup flock" occurs only in the command that starts the restart; the look calls flock
    // without nohup.
    bool launched = false;
    for (const auto& s : script->sent)
      launched = launched || s.command.find("nohup flock") != std::string::npos;
    EXPECT_EQ(launched, c.started);
    // Best effort as every restart: a run that could not start warns, with why.
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.warning, !c.started);
    if (!c.started) {
      EXPECT_NE(r.error.find("still running"), std::string::npos) << r.error;
      // The step stops after 60 looks, so the 1000 of the last case is never reached. The sleeper
      // above only adds up, so those looks take no real time.
      EXPECT_EQ(looks, 60);
    }
  }
}

}  // namespace
}  // namespace tesk::ipchange
