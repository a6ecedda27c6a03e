// The configuration rewrite: the whole-address expression run by the real GNU sed on real files,
// the sub-step lists, the group reports, the value and exchange refusals, and the file viewer's
// path rule, over a scripted executor.
#include "ipchange/config_update.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/change_config.h"
#include "support/fake_executor.h"
#include "support/scratch.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;

IPChangeConfig sampleConfig() { return testing::changeConfig(); }

// Runs the sub-step's command, without "sudo", through the local shell and GNU sed.
void runLocally(const std::string& command) {
  // "sudo " is five characters, which is what substr(5) cuts off below. A failed ASSERT leaves
  // only this helper, not the test that called it.
  ASSERT_TRUE(command.starts_with("sudo ")) << command;
  const int rc = std::system(command.substr(5).c_str());
  ASSERT_EQ(rc, 0) << command;
}

TEST(ConfigUpdate, WholeAddressesOnlyWithRealSed) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a POSIX shell and its tools (sh, GNU sed), which Windows does not have";
#endif
  testing::ScratchDir dir("tesk-sed");
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"public_ip=198.51.100.11", "public_ip=203.0.113.11"},
      {"198.51.100.11", "203.0.113.11"},
      {"198.51.100.11 198.51.100.11 198.51.100.11", "203.0.113.11 203.0.113.11 203.0.113.11"},
      {"a 198.51.100.11 198.51.100.11 b", "a 203.0.113.11 203.0.113.11 b"},
      {"198.51.100.11,198.51.100.11:5060,198.51.100.115",
       "203.0.113.11,203.0.113.11:5060,198.51.100.115"},
      {"198.51.100.11:198.51.100.11/198.51.100.11=198.51.100.11",
       "203.0.113.11:203.0.113.11/203.0.113.11=203.0.113.11"},
      {"x='198.51.100.11' y=\"198.51.100.11\"", "x='203.0.113.11' y=\"203.0.113.11\""},
      {"proxy_pass http://198.51.100.11:9004/;", "proxy_pass http://203.0.113.11:9004/;"},
      {"\t198.51.100.11\t", "\t203.0.113.11\t"},
      {"ip=198.51.100.11\r", "ip=203.0.113.11\r"},
      {"see 198.51.100.11. Then", "see 203.0.113.11. Then"},
      {"moved to 198.51.100.11.", "moved to 203.0.113.11."},
      {"198.51.100.11... 198.51.100.11", "203.0.113.11... 203.0.113.11"},
      {"198.51.100.11. 198.51.100.11", "203.0.113.11. 203.0.113.11"},
      {"host-198.51.100.11.nip.io", "host-203.0.113.11.nip.io"},
      // Longer addresses and look-alikes stay as they are.
      {"standby_public_ip=198.51.100.115", "standby_public_ip=198.51.100.115"},
      {"1198.51.100.11", "1198.51.100.11"},
      {"198.51.100.110 198.51.100.1 198.51.100.11", "198.51.100.110 198.51.100.1 203.0.113.11"},
      {"198.51.100.11.5", "198.51.100.11.5"},
      {"2.198.51.100.11", "2.198.51.100.11"},
      {"node_label=198a51b100c11", "node_label=198a51b100c11"},
      {"v=0198.51.100.11", "v=0198.51.100.11"},
      {"198.51.100.115 198.51.100.11", "198.51.100.115 203.0.113.11"},
      {"[keep] nothing here", "[keep] nothing here"},
  };
  std::string before;
  std::string after;
  for (const auto& c : cases) {
    before += c.before + "\n";
    after += c.after + "\n";
  }
  before += "198.51.100.11";  // a last line without a line break
  after += "203.0.113.11";

  const auto file = dir.path() / "config.ini";
  testing::spit(file, before);
  StepRow step{.id = "4.1.1",
               .name = "n",
               .server = "CM",
               .target = file.string(),
               .oldValue = "198.51.100.11",
               .newValue = "203.0.113.11",
               .whose = "CM"};
  auto cmd = substitutionCommand(step, sampleConfig());
  ASSERT_TRUE(cmd.has_value()) << cmd.error().text();
  EXPECT_EQ(*cmd, fmt::format(
                      "sudo sed -i -E "
                      "'s/(^|[^0-9.])198\\.51\\.100\\.11(\\.*([^0-9.]|$))/\\1203.0.113.11\\2/g;"
                      "s/(^|[^0-9.])198\\.51\\.100\\.11(\\.*([^0-9.]|$))/\\1203.0.113.11\\2/g' {}",
                      file.string()));
  runLocally(*cmd);
  const std::string got = testing::slurp(file);
  EXPECT_EQ(got, after);
  // Line by line, so a failure names the case.
  size_t at = 0;
  for (const auto& c : cases) {
    const size_t end = got.find('\n', at);
    EXPECT_EQ(got.substr(at, end - at), c.after) << "from: " << c.before;
    at = end + 1;
  }

  // A second run finds nothing left; an address replaced by itself changes nothing and ends.
  runLocally(*cmd);
  EXPECT_EQ(testing::slurp(file), after);
  step.oldValue = step.newValue = "203.0.113.11";
  auto same = substitutionCommand(step, sampleConfig());
  ASSERT_TRUE(same.has_value());
  runLocally(*same);
  EXPECT_EQ(testing::slurp(file), after);
}

TEST(ConfigUpdate, SubStepListsAndDefaults) {
  auto all = allConfigSteps(sampleConfig());
  ASSERT_EQ(all.size(), 15u);
  std::vector<std::string> ids;
  for (const auto& s : all) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"4.1.1", "4.1.2", "4.1.3", "4.1.4", "4.1.5", "4.1.6",
                                           "4.1.7", "4.2.1", "4.2.2", "4.2.3", "4.2.4", "4.3.1",
                                           "4.3.2", "4.4.1", "4.4.2"}));
  EXPECT_EQ(all[9].name, "更新 tesk01-proxy-b-2.ini - cluster_public_ip");
  EXPECT_EQ(all[9].target, "/home/clusters/tesk01/tesk01-proxy-b-2.ini");
  EXPECT_EQ(all[10].oldValue, "198.51.100.12");  // 4.2.4 carries the SBC's addresses
  EXPECT_EQ(all[14].oldValue, "198.51.100.12");

  IPChangeConfig bare = sampleConfig();
  bare.clusterName.clear();
  bare.clusterSBCFile.clear();
  bare.clusterProxyFile.clear();
  auto cluster = GetClusterConfigSteps(bare);
  EXPECT_EQ(cluster[0].target, "/home/clusters/CLUSTER_NAME/CLUSTER_NAME-sbc-a-1.ini");
  EXPECT_EQ(cluster[0].name, "更新 CLUSTER_NAME-sbc-a-1.ini - cluster_public_ip");
  EXPECT_EQ(cluster[2].target, "/home/clusters/CLUSTER_NAME/CLUSTER_NAME-proxy-a-1.ini");
}

TEST(ConfigUpdate, GroupSuccessReport) {
  auto script = std::make_shared<FakeScript>();
  // A group id runs all its sub-steps and folds them into one result: the message counts
  // successes, the output has one line per sub-step, and the command is a summary instead of the
  // sed text.
  auto r = ExecuteConfigUpdate(sampleConfig(), "4.1", fakeFactory(script));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stepId, "4.1");
  EXPECT_EQ(r.name, "更新 CM 配置文件");
  EXPECT_EQ(r.server, "CM");
  EXPECT_EQ(r.message, "完成 7/7 个配置更新");
  EXPECT_EQ(r.command, "更新 CM 配置文件 (7 个配置文件)");
  EXPECT_EQ(r.output,
            "[4.1.1] 成功\n[4.1.2] 成功\n[4.1.3] 成功\n[4.1.4] 成功\n[4.1.5] 成功\n"
            "[4.1.6] 成功\n[4.1.7] 成功\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(script->opened, 7);  // one connection per sub-step
  EXPECT_EQ(script->closed, 7);
  // The commands go to the CM's new address, the same value the substitution writes, so the server
  // must already answer there.
  for (const auto& s : script->sent) EXPECT_EQ(s.host, "203.0.113.11");
  // The sub-steps of one file in the list's order (4.1.1 to 4.1.3 rewrite config.ini).
  std::vector<std::string> configIni;
  // Commands for different files may be interleaved, so only those for one file have a fixed order
  // to compare. The leading space in the suffix makes the whole last argument match, not just the
  // end of a longer path.
  for (const auto& c : script->commands()) {
    if (c.ends_with(" /home/env/config.ini")) configIni.push_back(c);
  }
  const auto steps = GetCMConfigSteps(sampleConfig());
  ASSERT_EQ(configIni.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(configIni[i], *substitutionCommand(steps[i], sampleConfig()));
}

// Group 4.1 has seven sub-steps on four files. If no file is handled twice at once, four is also
// the most that can be under way together.
TEST(ConfigUpdate, GroupRewritesDifferentFilesSideBySideAndOneFileNeverTwiceAtOnce) {
  // Every substitution is held until four are under way, which only files side by side reach;
  // a file being rewritten by two at once is counted.
  auto script = std::make_shared<FakeScript>();
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> busy;
  int running = 0;
  bool reachedFour = false;
  bool sameFileAtOnce = false;
  // Stands in for the remote sed. It takes the last word of the command as the file, which works
  // because the path comes last and has no spaces.
  script->handler = [&](const std::string& command) -> Result<std::string> {
    const std::string file = command.substr(command.rfind(' ') + 1);
    // The lock guards the counters, and wait_for gives it up while waiting; otherwise the other
    // substitutions could never enter and be counted.
    std::unique_lock lock(mu);
    if (++busy[file] > 1) sameFileAtOnce = true;
    if (++running == 4) reachedFour = true;
    cv.notify_all();
    // The time limit turns a purely sequential run into a failed check instead of a hang. Once
    // four have met, reachedFour stays true and the remaining calls pass straight through.
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return reachedFour; });
    --busy[file];
    --running;
    return std::string();
  };
  auto r = ExecuteConfigUpdate(sampleConfig(), "4.1", fakeFactory(script));
  EXPECT_TRUE(r.success) << r.output;
  EXPECT_TRUE(reachedFour) << "the four files of 4.1 were not rewritten side by side";
  EXPECT_FALSE(sameFileAtOnce);
  // The report keeps the order of the list even though the files finish in no fixed order.
  EXPECT_EQ(r.output,
            "[4.1.1] 成功\n[4.1.2] 成功\n[4.1.3] 成功\n[4.1.4] 成功\n[4.1.5] 成功\n"
            "[4.1.6] 成功\n[4.1.7] 成功\n");
}

TEST(ConfigUpdate, GroupPartialFailureReport) {
  // 4.3.1 finds the SBC unreachable, 4.3.2 finds it back.
  auto script = std::make_shared<FakeScript>();
  auto inner = fakeFactory(script);
  int calls = 0;
  ssh::ExecutorFactory flaky =
      [&](const ssh::ServerConfig& s) -> Result<std::unique_ptr<ssh::Executor>> {
    if (++calls == 1) return fail("failed to dial: connection refused");
    return inner(s);
  };
  auto r = ExecuteConfigUpdate(sampleConfig(), "4.3", flaky);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "完成 1/2 个配置更新");
  EXPECT_EQ(r.messageParts, std::vector<Message>{
                                Message::of("configUpdatesDone", {{"done", "1"}, {"total", "2"}})});
  EXPECT_EQ(r.error, "failed to dial: connection refused");
  EXPECT_EQ(r.output, "[4.3.1] SSH 连接失败: failed to dial: connection refused\n[4.3.2] 成功\n");

  // A failing command: its error and output in the report; the first error is kept.
  auto script2 = std::make_shared<FakeScript>();
  script2->failOn("tesk01-sbc-b-2.ini", "failed to run command: exit 2, stderr: no such file");
  script2->failOn("tesk01-proxy-b-2.ini", "second");
  auto g = ExecuteConfigUpdate(sampleConfig(), "4.2", fakeFactory(script2));
  EXPECT_FALSE(g.success);
  EXPECT_EQ(g.message, "完成 0/4 个配置更新");
  EXPECT_EQ(g.error, "failed to run command: exit 2, stderr: no such file");
  EXPECT_EQ(g.output,
            "[4.2.1] 失败: failed to run command: exit 2, stderr: no such file\n输出: \n"
            "[4.2.2] 失败: failed to run command: exit 2, stderr: no such file\n输出: \n"
            "[4.2.3] 失败: second\n输出: \n[4.2.4] 失败: second\n输出: \n");
}

TEST(ConfigUpdate, SingleSubStepAndMissingIds) {
  auto script = std::make_shared<FakeScript>();
  // A full sub-step id gives that sub-step's own result, with the exact command that was sent and
  // a plain message without a count.
  auto r = ExecuteConfigUpdate(sampleConfig(), "4.1.6", fakeFactory(script));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "配置更新成功");
  EXPECT_EQ(r.name, "更新 nginx 配置");
  ASSERT_EQ(script->sent.size(), 1u);
  EXPECT_EQ(r.command, script->sent[0].command);
  EXPECT_TRUE(r.command.starts_with("sudo sed -i -E '"));

  // Ids must match exactly: an unknown group, a bare prefix, a trailing space, a number past the
  // end of 4.1 and an empty id all find nothing.
  for (const char* id : {"4.5", "4", "4.1 ", "4.1.8", ""}) {
    auto m = ExecuteConfigUpdate(sampleConfig(), id, fakeFactory(script));
    EXPECT_FALSE(m.success) << id;
    EXPECT_EQ(m.message, "步骤不存在") << id;
    EXPECT_EQ(m.error, "") << id;
  }
  // Still the one connection of 4.1.6, so an unknown id is turned down before anything is dialed.
  EXPECT_EQ(script->opened, 1);

  // In this test the name stands for a scripted executor and hides the fail() helper used
  // elsewhere in the file.
  auto fail = std::make_shared<FakeScript>();
  fail->failOn("sed", "failed to run command: exit 4, stderr: sed: can't read x");
  auto f = ExecuteConfigUpdate(sampleConfig(), "4.3.1", fakeFactory(fail));
  EXPECT_FALSE(f.success);
  EXPECT_EQ(f.message, "配置更新失败");
  EXPECT_EQ(f.error, "failed to run command: exit 4, stderr: sed: can't read x");
  EXPECT_EQ(fail->sent[0].host, "203.0.113.12");

  auto all = UpdateAllConfigs(sampleConfig(), fakeFactory(script));
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all[14].stepId, "4.4.2");
  // The script is shared with the start of this test: one connection for 4.1.6 plus fifteen for
  // the full run.
  EXPECT_EQ(script->opened, 16);
}

TEST(ConfigUpdate, ValuesFailingTheirRulesSendNothing) {
  struct Case {
    const char* id;
    void (*spoil)(IPChangeConfig&);
    const char* field;
  } cases[] = {
      {"4.1.1", [](IPChangeConfig& c) { c.oldIPs.cm = ""; }, "oldIPs.cm"},
      {"4.1.1", [](IPChangeConfig& c) { c.newIPs.cm = "203.0.113.256"; }, "newIPs.cm"},
      {"4.2.3", [](IPChangeConfig& c) { c.oldIPs.proxy = "1.2.3.4; rm -rf /"; }, "oldIPs.proxy"},
      {"4.4.2", [](IPChangeConfig& c) { c.newIPs.sbc = " 203.0.113.12"; }, "newIPs.sbc"},
      {"4.2.1", [](IPChangeConfig& c) { c.clusterName = "../etc"; }, "clusterName"},
      {"4.2.1", [](IPChangeConfig& c) { c.clusterSBCFile = "a b.ini"; }, "clusterSBCFile"},
      {"4.2.4", [](IPChangeConfig& c) { c.clusterProxyFile = "-x.ini"; }, "clusterProxyFile"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<FakeScript>();
    IPChangeConfig cfg = sampleConfig();
    c.spoil(cfg);
    auto r = ExecuteConfigUpdate(cfg, c.id, fakeFactory(script));
    EXPECT_FALSE(r.success) << c.id;
    EXPECT_EQ(r.message, "配置更新失败");
    EXPECT_NE(r.error.find(c.field), std::string::npos) << r.error;
    // The command stays empty because the check comes before it is built, and the count of opened
    // connections shows it also comes before dialing.
    EXPECT_EQ(r.command, "");
    EXPECT_EQ(script->opened, 0) << c.id;
  }
  // In a group every sub-step fails by the rule, nothing is sent, and the report says why.
  auto script = std::make_shared<FakeScript>();
  IPChangeConfig cfg = sampleConfig();
  cfg.oldIPs.sbc.clear();
  auto g = ExecuteConfigUpdate(cfg, "4.3", fakeFactory(script));
  EXPECT_FALSE(g.success);
  EXPECT_EQ(g.message, "完成 0/2 个配置更新");
  EXPECT_NE(g.output.find("[4.3.1] 失败: invalid oldIPs.sbc"), std::string::npos) << g.output;
  EXPECT_EQ(script->opened, 0);
}

TEST(ConfigUpdate, ExchangedAddressesAreRefusedWhereTheyMeet) {
  // SBC and Proxy swap addresses: the Proxy's files would get both substitutions.
  IPChangeConfig cfg = sampleConfig();
  // With the new addresses unchanged this makes the SBC go from .13 to .12 and the Proxy from .12
  // to .13. In a shared file 4.2.3 would turn the Proxy's .12 into .13, and 4.2.4 would then turn
  // every .13 into .12, leaving both entries with the SBC's address.
  cfg.oldIPs.sbc = "203.0.113.13";
  cfg.oldIPs.proxy = "203.0.113.12";
  auto script = std::make_shared<FakeScript>();
  auto results = UpdateAllConfigs(cfg, fakeFactory(script));
  for (const auto& r : results) {
    // Only the Proxy's cluster file and the files of 4.4 take both substitutions. The CM's files
    // and the SBC's own files get one kind each, so the swap does not stop them.
    const bool meets =
        r.stepId == "4.2.3" || r.stepId == "4.2.4" || r.stepId == "4.4.1" || r.stepId == "4.4.2";
    EXPECT_EQ(r.success, !meets) << r.stepId << ": " << r.error;
    if (meets) {
      EXPECT_NE(r.error.find("203.0.113.12"), std::string::npos) << r.error;
      EXPECT_NE(r.error.find("203.0.113.13"), std::string::npos) << r.error;
      EXPECT_NE(r.error.find("left unchanged"), std::string::npos) << r.error;
      EXPECT_EQ(r.command, "");
    }
  }
  // A refusal has to come before the first of the two substitutions, not between them, so neither
  // the Proxy's cluster file nor the Proxy itself may appear among the commands sent.
  for (const auto& s : script->sent) {
    EXPECT_EQ(s.command.find("proxy-b-2.ini"), std::string::npos) << s.command;
    EXPECT_NE(s.host, "203.0.113.13") << s.command;
  }

  // A chain (the Proxy's new address is the SBC's old one) is refused as well: run in the other
  // order, or twice, it would rewrite what the first wrote.
  IPChangeConfig chain = sampleConfig();
  chain.newIPs.proxy = "198.51.100.12";
  auto r = ExecuteConfigUpdate(chain, "4.4.2", fakeFactory(script));
  EXPECT_FALSE(r.success);
  // A file that only one substitution touches is still rewritten.
  EXPECT_TRUE(ExecuteConfigUpdate(chain, "4.3.1", fakeFactory(script)).success);
}

TEST(ConfigUpdate, GetConfigFile) {
  auto script = std::make_shared<FakeScript>();
  // The first matching rule answers, so the two special paths must come before the general stat
  // reply, whose text is contained in both of their commands.
  script->reply("sudo stat -L -c %F /dev/zero", "character special file\n");
  script->reply("sudo stat -L -c %F /home/clusters", "directory\n");
  script->reply("sudo stat -L -c %F ", "regular file\n");
  script->reply("sudo cat /home/env/config.ini", "public_ip=1\n");
  auto cfg = sampleConfig();
  auto ok = GetConfigFile(cfg, "Hub", "/home/env/config.ini", fakeFactory(script));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "public_ip=1\n");
  // The Hub is not dialed directly: the connection goes through the SBC's new address to the Hub's
  // own.
  EXPECT_EQ(script->sent[0].host, "via:203.0.113.12>192.0.2.14");
  // The server name is matched without regard to case: "cm" here and "CM" below reach the same
  // host.
  ASSERT_TRUE(GetConfigFile(cfg, "cm", "/etc/profile", fakeFactory(script)).has_value());
  // Each successful read sends two commands, first stat for the file type and then cat. The -L
  // makes stat judge a symbolic link by its target.
  ASSERT_EQ(script->sent.size(), 4u);
  EXPECT_EQ(script->sent[2].host, "203.0.113.11");
  EXPECT_EQ(script->sent[2].command, "sudo stat -L -c %F /etc/profile");
  EXPECT_EQ(script->sent[3].command, "sudo cat /etc/profile");

  // Anything but a regular file is refused before it is read: a device never ends.
  for (auto [path, kind] : {std::pair{"/dev/zero", "character special file"},
                            std::pair{"/home/clusters", "directory"}}) {
    auto r = GetConfigFile(cfg, "CM", path, fakeFactory(script));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              fmt::format("读取文件失败: {} is a {}, not a regular file", path, kind));
  }
  // The four commands from before plus one stat for each refused path; a cat would have made it
  // more.
  EXPECT_EQ(script->sent.size(), 6u) << "nothing read after a refusal";
  // Sets a known base for the check after the loop: a path that breaks the rule must not open a
  // connection.
  script->opened = 2;

  // The path goes into the command unquoted, so it must be absolute and free of spaces, quotes and
  // shell characters. A ".." is refused as a whole component, also at the end; names that merely
  // begin with dots, as in "/a/..b/.c" below, are accepted.
  for (const char* bad :
       {"etc/profile", "/etc/../etc/shadow", "/x/..", "/a b", "/a;id", "", "/a'b", "/a$(id)"}) {
    auto r = GetConfigFile(cfg, "CM", bad, fakeFactory(script));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().text().find("invalid file path"), std::string::npos);
  }
  EXPECT_EQ(script->opened, 2);
  ASSERT_TRUE(GetConfigFile(cfg, "CM", "/a/..b/.c", fakeFactory(script)).has_value());

  script->refuse.emplace("203.0.113.13", Error("failed to dial: refused"));
  auto down = GetConfigFile(cfg, "Proxy", "/etc/profile", fakeFactory(script));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().text(), "SSH 连接失败: failed to dial: refused");
  // Put in front so that it wins over the general stat reply. The stat for /missing already fails,
  // and its error is reported as a failed read, unlike the refused connection above, which has its
  // own prefix.
  script->rules.insert(script->rules.begin(),
                       {"missing", fail(Error("failed to run command: exit 1, stderr: No such file",
                                              ErrorKind::CommandFailed))});
  auto missing = GetConfigFile(cfg, "CM", "/missing", fakeFactory(script));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "读取文件失败: failed to run command: exit 1, stderr: No such file");
}

}  // namespace
}  // namespace tesk::ipchange
