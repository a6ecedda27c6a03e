// The common course of a step, over a scripted executor, with this change's server rule and
// password mask handed in as a phase hands them.
#include "workflow/step_course.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "core/rules.h"
#include "ipchange/config_update.h"
#include "ipchange/database.h"
#include "ipchange/masking.h"
#include "ipchange/records.h"
#include "ipchange/servers.h"
#include "ipchange/version.h"
#include "support/change_config.h"
#include "support/fake_executor.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;
using workflow::CourseStep;
using workflow::Found;
using workflow::GroupCourse;
using workflow::Phase;
using workflow::PhaseLog;
using workflow::Ran;
using workflow::runAll;
using workflow::runFound;
using workflow::runGroup;
using workflow::runStep;
using workflow::ScopedCommandWatch;
using workflow::StepConnection;
using workflow::StepEnd;
using workflow::StepRow;

// A small phase in the shape the real ones take, over its own copy of `cfg`.
Phase demoPhase(std::shared_ptr<FakeScript> script, bool bestEffort = false, bool before = true,
                const IPChangeConfig& record = testing::changeConfig()) {
  auto cfg = std::make_shared<const IPChangeConfig>(record);
  Phase p;
  p.tag = "[演示]";
  p.successMessage = "成功";
  p.failureMessage = "失败";
  p.bestEffort = bestEffort;
  p.storeCommandBeforeConnect = before;
  p.factory = fakeFactory(std::move(script));
  p.servers = [cfg](std::string_view server) { return serversOf(*cfg)(server); };
  p.find = [cfg](std::string_view want) -> Found {
    for (auto [id, server] : {std::pair{"1", "CM"}, {"2", "SBC"}, {"3", "Hub"}, {"4", ""}}) {
      if (want != id) continue;
      CourseStep st;
      st.id = id;
      st.name = std::string("step ") + id;
      st.server = server;
      st.command = "sudo run " + std::string(id) + " -p" + cfg->mysqlPassword;
      st.shown = maskSecret(st.command, cfg->mysqlPassword);
      return st;
    }
    return std::unexpected(std::nullopt);
  };
  return p;
}

TEST(StepCourse, RunsTheStepOnItsServerAndMasksTheSecret) {
  auto script = std::make_shared<FakeScript>();
  script->reply("run 2", "out-2\n");
  auto r = runStep(demoPhase(script), "2");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "成功");
  EXPECT_EQ(r.output, "out-2\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.server, "SBC");
  EXPECT_EQ(r.command, "sudo run 2 -p******");
  ASSERT_EQ(script->sent.size(), 1u);
  EXPECT_EQ(script->sent[0].host, "203.0.113.12");
  EXPECT_EQ(script->sent[0].command, "sudo run 2 -pSim'pass#42");
  EXPECT_EQ(script->opened, 1);
  EXPECT_EQ(script->closed, 1);
}

// Each step reaches its own server: the Hub through the SBC, a step without a server the CM.
// Where the server's sudo asks for a password (the connection gives it on standard input), the
// command shown and logged says so in words; the command sent is the phase's own.
TEST(StepCourse, ACommandWhoseSudoIsGivenThePasswordSaysSo) {
  auto script = std::make_shared<FakeScript>();
  script->sudoPassword = true;
  auto r = runStep(demoPhase(script), "1");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.command, "sudo run 1 -p****** (sudo password given on standard input)");
  ASSERT_EQ(script->commands().size(), 1u);
  EXPECT_EQ(script->commands()[0].rfind("sudo run 1 -p", 0), 0u);
  script->sudoPassword = false;
  EXPECT_EQ(runStep(demoPhase(script), "1").command, "sudo run 1 -p******");
}

TEST(StepCourse, StepsReachTheirServers) {
  auto cfg = testing::changeConfig();
  auto script = std::make_shared<FakeScript>();
  runStep(demoPhase(script, false, true, cfg), "3");
  runStep(demoPhase(script, false, true, cfg), "4");
  ASSERT_EQ(script->sent.size(), 2u);
  EXPECT_EQ(script->sent[0].host, "via:203.0.113.12>192.0.2.14");
  EXPECT_EQ(script->sent[1].host, "203.0.113.11");
}

TEST(StepCourse, MissingStepConnectsNothing) {
  for (bool backupStyle : {false, true}) {
    auto script = std::make_shared<FakeScript>();
    Phase p = demoPhase(script);
    if (backupStyle) {  // a phase whose missing step names the asked ID in its error
      auto inner = p.find;
      p.find = [inner](std::string_view id) -> Found {
        auto found = inner(id);
        if (!found) {
          return std::unexpected(
              Error(std::string("invalid step ID: ") + std::string(id), ErrorKind::InvalidInput));
        }
        return found;
      };
    }
    for (const char* id : {"9.9", "1 ", " 1", "", "1.1"}) {
      auto r = runStep(p, id);
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.stepId, id);
      EXPECT_EQ(r.message, "步骤不存在");
      EXPECT_EQ(r.name, "");
      EXPECT_EQ(r.server, "");
      EXPECT_EQ(r.command, "");
      EXPECT_EQ(r.error, backupStyle ? std::string("invalid step ID: ") + id : "");
      EXPECT_GE(r.duration, 0);
      EXPECT_LT(r.duration, 1);
    }
    EXPECT_EQ(script->opened, 0);
  }
}

TEST(StepCourse, ConnectionFailureKeepsTheCommandOnlyWhenStoredBeforeConnecting) {
  for (bool before : {true, false}) {
    auto script = std::make_shared<FakeScript>();
    script->refuse.emplace("203.0.113.11", Error("failed to dial: refused"));
    auto r = runStep(demoPhase(script, false, before), "1");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "SSH 连接失败");
    EXPECT_EQ(r.error, "failed to dial: refused");
    EXPECT_EQ(r.command, before ? "sudo run 1 -p******" : "");
    EXPECT_TRUE(script->sent.empty());
  }
}

TEST(StepCourse, FailedCommand) {
  for (bool bestEffort : {false, true}) {
    auto script = std::make_shared<FakeScript>();
    script->failOn("run 1", "failed to run command: Process exited with status 1, stderr: no");
    auto r = runStep(demoPhase(script, bestEffort), "1");
    // A best-effort phase goes on, but the operator still sees why the command failed.
    EXPECT_EQ(r.success, bestEffort);
    EXPECT_EQ(r.message, bestEffort ? "成功" : "失败");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, "failed to run command: Process exited with status 1, stderr: no");
    EXPECT_EQ(script->closed, 1);
  }
}

TEST(StepCourse, RejectedValueSendsNothing) {
  auto script = std::make_shared<FakeScript>();
  Phase p = demoPhase(script);
  auto inner = p.find;
  p.find = [inner](std::string_view id) {
    auto s = inner(id);
    s->rejected = Error("invalid old CM IP: \"1.2.3\"");
    s->shown.clear();
    return s;
  };
  auto r = runStep(p, "1");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "失败");
  EXPECT_EQ(r.error, "invalid old CM IP: \"1.2.3\"");
  EXPECT_EQ(r.command, "");
  EXPECT_EQ(script->opened, 0);
}

// A cancelled call: the step's command fails as killed, and the step says it was cancelled even
// in a best-effort phase, where a failed command would otherwise count as done.
TEST(StepCourse, CancelledStepsDoNotSucceed) {
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  ScopedCancel scope(token);
  auto script = std::make_shared<FakeScript>();
  script->failOn("run 1", "failed to run command: cancelled by the operator, stderr: ");
  auto r = runStep(demoPhase(script, true), "1");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "操作员已取消");
  EXPECT_EQ(r.error, "failed to run command: cancelled by the operator, stderr: ");
  // A step that was never sent still says why it did not run.
  script->refuse.emplace("203.0.113.12", Error("failed to dial: refused"));
  auto unsent = runStep(demoPhase(script, true), "2");
  EXPECT_FALSE(unsent.success);
  EXPECT_EQ(unsent.message, "操作员已取消");
  EXPECT_EQ(unsent.error, "failed to dial: refused");
  // An ID the phase does not have stays a missing step.
  EXPECT_EQ(runStep(demoPhase(script, true), "9").message, "步骤不存在");
}

TEST(StepCourse, RunAllRebuildsForEveryStepAndGoesOnAfterFailures) {
  auto script = std::make_shared<FakeScript>();
  script->refuse.emplace("203.0.113.12", Error("down"));
  std::vector<std::string> looked;
  const auto phaseOver = [&](const IPChangeConfig& c) {
    Phase p = demoPhase(script, false, true, c);
    auto inner = p.find;
    p.find = [&looked, inner](std::string_view id) {
      looked.emplace_back(id);
      return inner(id);
    };
    return p;
  };
  auto cfg = testing::changeConfig();
  const std::vector<std::string> ids = {"1", "2", "3", "4"};
  auto results =
      runAll(ids, cfg, [&](IPChangeConfig c, std::string id) { return runStep(phaseOver(c), id); });
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(looked, ids);  // each step looked up anew, with its own copy of the record
  EXPECT_TRUE(results[0].success);
  EXPECT_FALSE(results[1].success);
  EXPECT_TRUE(results[2].success);  // the Hub fake does not go through the refused SBC
  EXPECT_EQ(results[3].stepId, "4");
}

// Group members given one connection share it: it is opened once, for the first member's
// server, and closed once when the group lets it go.
TEST(StepCourse, MembersShareTheConnectionTheyAreGiven) {
  auto script = std::make_shared<FakeScript>();
  const Phase p = demoPhase(script);
  const PhaseLog log(p.tag);
  {
    StepConnection connection(p.factory, p.servers);
    for (const char* id : {"1", "4"}) {  // "4" names no server: the CM by the server rule
      auto out = runFound(p, *p.find(id), log, connection);
      EXPECT_EQ(out.end, StepEnd::Ran);
      EXPECT_TRUE(out.result.success) << id;
    }
    auto other = runFound(p, *p.find("2"), log, connection);
    EXPECT_EQ(other.end, StepEnd::NotConnected);
    EXPECT_EQ(other.result.message, "SSH 连接失败");
    EXPECT_EQ(script->opened, 1);
    EXPECT_EQ(script->closed, 0);
  }
  EXPECT_EQ(script->closed, 1);
  ASSERT_EQ(script->sent.size(), 2u);
  EXPECT_EQ(script->sent[1].host, "203.0.113.11");
}

// A declared group step: each member's report entry as its outcome reads (done; failed, with
// its error and output; refused without a reason, as its message; worded by the phase; not
// connected), the first error as the group's, members of one target in one lane. Members have
// connections of their own, or, with `prepare`, one per lane, the group's opened first.
TEST(StepCourse, DeclaredGroupRunsAndTalliesItsMembers) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    auto script = std::make_shared<FakeScript>();
    script->failOn("run bad", "failed to run command: Process exited with status 1, stderr: no");
    script->reply("run worded", "said no");
    script->refuse.emplace("203.0.113.12", Error("failed to dial: refused"));
    Phase p = demoPhase(script);
    p.run = [](ssh::Executor& exec, const CourseStep& step, const PhaseLog& log) {
      Ran ran = workflow::runCommand(exec, step, log, false);
      if (ran.ok && ran.output == "said no") {
        ran.ok = false;
        ran.error = Error("worded");
        ran.reportEntry = "自有说法: said no";
      }
      return ran;
    };
    const auto member = [](const char* id, const char* server, const char* command,
                           const char* target) {
      return StepRow{.id = id, .name = id, .server = server, .command = command, .target = target};
    };
    const StepRow group{
        .id = "9",
        .name = "演示组",
        .server = "CM",
        .members = {member("9.1", "CM", "run ok", "t1"), member("9.2", "CM", "run bad", "t1"),
                    member("9.3", "CM", "", "t2"), member("9.4", "CM", "run worded", "t3"),
                    member("9.5", "SBC", "run far", "t4")}};
    GroupCourse how;
    how.form = [](const StepRow& row) {
      CourseStep c = workflow::plainStep(row);
      if (row.command.empty()) {  // a member whose command cannot be formed, for no reason given
        c.rejected = Error();
        c.command.clear();
        c.shown.clear();
      }
      return c;
    };
    how.atOnce = 2;
    how.membersAre = "个成员";
    how.title = "演示";
    how.titleCounts = "个命令";
    how.doneCounts = "个完成";
    how.message = [](std::size_t done, std::size_t total) -> KeyedText {
      return Message::of("configUpdatesDone",
                         {{"done", std::to_string(done)}, {"total", std::to_string(total)}});
    };
    int prepared = 0;
    if (shared) {
      how.prepare = [&prepared](ssh::Executor& exec) {
        ++prepared;
        (void)exec.Execute("prepare");
      };
    }
    StepResult r = runGroup(p, group, how);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stepId, "9");
    EXPECT_EQ(r.name, "演示组");
    EXPECT_EQ(r.server, "CM");
    EXPECT_EQ(r.command, "演示 (5 个命令)");
    EXPECT_EQ(r.message, "完成 1/5 个配置更新");
    EXPECT_EQ(
        r.output,
        "[9.1] 成功\n"
        "[9.2] 失败: failed to run command: Process exited with status 1, stderr: no\n输出: \n"
        "[9.3] 失败\n"
        "[9.4] 自有说法: said no\n"
        "[9.5] SSH 连接失败: failed to dial: refused\n");
    EXPECT_EQ(r.error, "failed to run command: Process exited with status 1, stderr: no");
    const auto sent = script->commands();
    // The group's connection is prepared once, before any member; t1's two members share it.
    EXPECT_EQ(prepared, shared ? 1 : 0);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front() == "prepare", shared);
    EXPECT_EQ(script->opened, shared ? 2 : 3);
    EXPECT_EQ(script->closed, script->opened);
    const auto ok = std::find(sent.begin(), sent.end(), "sudo run ok");
    const auto bad = std::find(sent.begin(), sent.end(), "sudo run bad");
    ASSERT_NE(ok, sent.end());
    EXPECT_LT(ok, bad);  // one lane: in the members' order
  }
  // A prepared group whose server is out of reach fails once, sending nothing.
  auto script = std::make_shared<FakeScript>();
  script->refuse.emplace("203.0.113.11", Error("failed to dial: refused"));
  GroupCourse how;
  how.form = workflow::plainStep;
  how.title = "演示";
  how.message = [](std::size_t, std::size_t) -> KeyedText { return "不应出现"; };
  how.prepare = [](ssh::Executor& exec) { (void)exec.Execute("prepare"); };
  const StepRow group{
      .id = "9",
      .name = "演示组",
      .server = "CM",
      .members = {{.id = "9.1", .name = "a", .server = "CM", .command = "run", .target = "t"}}};
  StepResult r = runGroup(demoPhase(script), group, how);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.command, "演示");
  EXPECT_EQ(r.message, "SSH 连接失败");
  EXPECT_EQ(r.error, "failed to dial: refused");
  EXPECT_TRUE(script->sent.empty());
}

TEST(StepResult, ConcurrentStepsEachHaveTheirOwnConnection) {
  auto script = std::make_shared<FakeScript>();
  StepResult a, b;
  std::thread t1([&] { a = runStep(demoPhase(script), "1"); });
  std::thread t2([&] { b = runStep(demoPhase(script), "2"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.success);
  EXPECT_TRUE(b.success);
  EXPECT_EQ(script->opened, 2);
  EXPECT_EQ(script->closed, 2);
}

// The members of a group run side by side on threads of their own; the watch installed by the
// caller hears every command each of them sends, as a record of the change must keep them.
TEST(StepCourse, AGroupsWatchHearsEveryMembersCommand) {
  for (const char* group : {"4.1", "4.5"}) {
    SCOPED_TRACE(group);
    auto script = std::make_shared<FakeScript>();
    std::mutex mu;
    std::vector<std::string> heard;
    StepResult r;
    {
      ScopedCommandWatch watch([&](std::string_view id, std::string_view shown) {
        std::lock_guard lock(mu);
        heard.push_back(std::string(id) + " " + std::string(shown));
      });
      r = std::string_view(group) == "4.5"
              ? ExecuteDatabaseUpdate(testing::changeConfig(), group, fakeFactory(script))
              : ExecuteConfigUpdate(testing::changeConfig(), group, fakeFactory(script));
    }
    EXPECT_TRUE(r.success) << r.error;
    // What the members sent: all the server got but the database group's preparation of the
    // login user's home folder, which is the group's own and no member's.
    size_t sent = 0;
    for (const auto& command : script->commands()) {
      if (!command.starts_with("sudo mkdir -p /home/velmora")) ++sent;
    }
    ASSERT_GT(sent, 1u);
    // Each member's command was told, under its member's id.
    EXPECT_EQ(heard.size(), sent);
    for (const auto& entry : heard) {
      EXPECT_TRUE(entry.starts_with(std::string(group) + ".")) << entry;
    }
  }
}

// A cancel that arrives while a group runs stops it between two sub-steps: nothing after the
// sub-step under way is sent in its lane (the sub-steps of one file or one table), and the rest
// are reported as not run.
TEST(StepCourse, CancelledGroupSendsNothingMore) {
  struct Case {
    const char* group;
    const char* trigger;              // the sub-step's command during which the cancel comes
    const char* laneMark;             // what every command of the trigger's lane holds
    std::vector<const char*> notRun;  // the lane's later sub-steps, reported as not run
  } cases[] = {
      {"4.5", "domain_mark='sbc'", "domain_mark=", {"[4.5.6] 未执行", "[4.5.7] 未执行"}},
      {"4.1", "/home/env/config.ini", "/home/env/config.ini", {"[4.1.2] 未执行", "[4.1.3] 未执行"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    auto token = std::make_shared<CancelToken>();
    ScopedCancel scope(token);
    auto script = std::make_shared<FakeScript>();
    script->onSend = [&](const std::string& command) {
      if (command.find(c.trigger) != std::string::npos) token->cancel();
    };
    StepResult r =
        std::string_view(c.group) == "4.5"
            ? ExecuteDatabaseUpdate(testing::changeConfig(), c.group, fakeFactory(script))
            : ExecuteConfigUpdate(testing::changeConfig(), c.group, fakeFactory(script));
    int inLane = 0;
    for (const auto& command : script->commands()) {
      if (command.find(c.laneMark) != std::string::npos) ++inLane;
    }
    EXPECT_EQ(inLane, 1);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "操作员已取消");
    for (const char* entry : c.notRun) {
      EXPECT_NE(r.output.find(std::string(entry) + ": cancelled by the operator\n"),
                std::string::npos)
          << r.output;
    }
    EXPECT_EQ(script->closed, script->opened);
  }
}

}  // namespace
}  // namespace tesk::ipchange
