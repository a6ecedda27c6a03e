// Validation over a scripted executor (check lists, pass and fail rules, the container check,
// the records' JSON), and the whole-port expression through the real grep on netstat lines.
#include "ipchange/validation.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/change_config.h"
#include "support/fake_executor.h"
#include "support/scratch.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;

IPChangeConfig sampleConfig() { return testing::changeConfig(); }

// Taken by its place in the CM's list. PassAndFailRules expects the process nginx, the ports
// 80|443 and a minPort of 2 from it, so an entry put in before it breaks that test.
ValidationCheckItem nginx() { return GetCMValidationChecks()[3]; }

TEST(Validation, CheckLists) {
  // The CM, SBC and Proxy sizes come back as the totals 9, 10 and 8 in the summaries of
  // ServersAndJson; a check added to a list changes both tests.
  EXPECT_EQ(GetCMValidationChecks().size(), 9u);
  EXPECT_EQ(GetSBCValidationChecks().size(), 10u);
  EXPECT_EQ(GetProxyValidationChecks().size(), 8u);
  EXPECT_EQ(GetHubValidationChecks().size(), 5u);
  auto cm = GetCMValidationChecks();
  // The name goes into a plain grep, so this shorter text still finds a longer name that begins
  // with it.
  EXPECT_EQ(cm[5].process, "node_expor");
  EXPECT_EQ(cm[0].ports, "9004|9005");
  EXPECT_EQ(cm[0].minPort, 2);
  EXPECT_EQ(GetSBCValidationChecks()[5].minPort, 1);  // RTPEngine lists two ports, needs one
}

TEST(Validation, PassAndFailRules) {
  // Each case gives the raw text of the two wc -l counts, or an Error for a command that could not
  // be run. A count of 1 passes although this check's minPort is 2, an empty text counts as zero,
  // and the spaces in " 2 \n" do no harm. An Error's text is added to the message but has a key of
  // its own, so a failed command is told apart from a count of zero.
  struct Case {
    const char* label;
    Result<std::string> ps;
    Result<std::string> port;
    bool success;
    const char* key;
    const char* message;
  } cases[] = {
      {"one line passes although MinPort is 2", "3\n", "1\n", true, "checkPassed",
       "进程运行正常，端口 80|443 已监听"},
      {"no process", "0\n", "1\n", false, "processNotRunning", "进程 nginx 未运行"},
      {"empty count is zero", "", "1\n", false, "processNotRunning", "进程 nginx 未运行"},
      {"no port", " 2 \n", "0\n", false, "portNotListening", "进程运行正常，但端口 80|443 未监听"},
      {"ps fails", std::unexpected(Error("failed to run command: x")), "1", false,
       "processCheckFailed", "进程检查失败: failed to run command: x"},
      {"netstat fails", "1", std::unexpected(Error("failed to run command: y")), false,
       "portCheckFailed", "端口检查失败: failed to run command: y"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<FakeScript>();
    // The rules are found by a part of the command, so the process count and the port count can be
    // answered separately.
    script->rules.push_back({"ps -ef", c.ps});
    script->rules.push_back({"netstat", c.port});
    auto exec = *fakeFactory(script)(ssh::ServerConfig{});
    auto it = checkProcessAndPort(*exec, nginx());
    EXPECT_EQ(it.success, c.success) << c.label;
    EXPECT_EQ(it.messageKey, c.key) << c.label;
    EXPECT_EQ(it.message, c.message) << c.label;
    EXPECT_EQ(it.minPort, 2);
    const auto sent = script->commands();
    // The grep for nginx has nginx in its own command line and may show up in the ps listing;
    // without grep -v grep a stopped process could count as one.
    EXPECT_EQ(sent[0], "ps -ef | grep 'nginx' | grep -v grep | wc -l");
    // The port command is there only when the process count was above zero; in the other cases
    // there is no second entry to read.
    if (sent.size() > 1) {
      EXPECT_EQ(sent[1],
                "sudo netstat -ntlp 2>/dev/null | grep 'nginx' | grep -E ':(80|443)([^0-9]|$)' | "
                "wc -l");
    }
    // A process that is not running (or whose check failed) saves the port command.
    EXPECT_EQ(sent.size(), (c.ps && *c.ps != "0\n" && !c.ps->empty()) ? 2u : 1u) << c.label;
  }
}

TEST(Validation, ContainerCheck) {
  auto script = std::make_shared<FakeScript>();
  // With no container running, the port is not asked for either: the docker command is the only
  // one sent. The key is the one the process check uses, while the text names the container.
  script->reply("docker ps", "0\n");
  auto exec = *fakeFactory(script)(ssh::ServerConfig{});
  auto it = checkDockerContainerAndPort(*exec, "mysql", GetCMValidationChecks()[1]);
  EXPECT_FALSE(it.success);
  EXPECT_EQ(it.messageKey, "processNotRunning");
  EXPECT_EQ(it.message, "Docker 容器 mysql 未运行");
  EXPECT_EQ(script->commands(),
            std::vector<std::string>{"sudo -i docker ps --filter name=mysql --filter "
                                     "status=running | grep mysql | wc -l"});

  // A fresh script, so that the list of commands starts empty and the port command is the second
  // entry.
  auto up = std::make_shared<FakeScript>();
  up->reply("docker ps", "1\n");
  up->reply("netstat", "1\n");
  auto e2 = *fakeFactory(up)(ssh::ServerConfig{});
  auto ok = checkDockerContainerAndPort(*e2, "mysql", GetCMValidationChecks()[1]);
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.message, "Docker 容器运行正常，端口 3306 已监听");
  // The port test ignores the program column.
  EXPECT_EQ(up->commands()[1],
            "sudo netstat -ntlp 2>/dev/null | grep -E ':(3306)([^0-9]|$)' | wc -l");
}

// The mend of the port rule, with the real grep: a port alternative matches a whole port of the
// listening address only.
TEST(Validation, WholePortsWithRealGrep) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a POSIX shell and its tools (sh, grep), which Windows does not have";
#endif
  testing::ScratchDir dir("tesk-port");
  const auto file = dir.path() / "netstat.txt";
  struct Case {
    const char* line;
    const char* ports;
    bool match;
  } cases[] = {
      {"tcp   0  0 0.0.0.0:80       0.0.0.0:*   LISTEN   101/nginx: master", "80|443", true},
      {"tcp6  0  0 :::443           :::*        LISTEN   101/nginx: master", "80|443", true},
      {"tcp   0  0 0.0.0.0:8080     0.0.0.0:*   LISTEN   101/nginx", "80|443", false},
      {"tcp   0  0 127.0.0.1:4430   0.0.0.0:*   LISTEN   101/nginx", "80|443", false},
      {"tcp   0  0 0.0.0.0:1080     0.0.0.0:*   LISTEN   80/nginx", "80|443", false},
      {"tcp   0  0 0.0.0.0:33060    0.0.0.0:*   LISTEN   7/mysqld", "3306", false},
      {"tcp   0  0 0.0.0.0:3306     0.0.0.0:*   LISTEN   7/mysqld", "3306", true},
      {"tcp   0  0 192.0.2.11:9005  0.0.0.0:*   LISTEN   9/java", "9004|9005", true},
      {"tcp   0  0 192.0.2.11:19004 0.0.0.0:*   LISTEN   9/java", "9004|9005", false},
      {"tcp   0  0 0.0.0.0:9100", "9100", true},
  };
  for (const auto& c : cases) {
    // The file is written again for each case and holds one line, so the count is 0 or 1.
    testing::spit(file, std::string(c.line) + "\n");
    // The single quotes keep the shell from taking the bars, brackets and dollar sign of the
    // pattern for its own. The file's path is not quoted, so it must hold no spaces.
    const std::string cmd =
        "grep -E '" + wholePortPattern(c.ports) + "' " + file.string() + " | wc -l";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[32] = {};
    // wc prints a count even when grep finds nothing, so there is a line to read in both cases;
    // grep's own exit status does not matter.
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    EXPECT_EQ(std::string(buf) != "0\n", c.match) << c.line << " / " << c.ports;
  }
}

TEST(Validation, ServersAndJson) {
  auto script = std::make_shared<FakeScript>();
  // The parts of the script work together: the frps process count is zero, the container count is
  // one, any other command gets 2 from the fallback and so passes, and one address refuses the
  // connection.
  script->reply("ps -ef | grep 'frps'", "0\n");  // one item fails on the CM
  script->reply("docker ps", "1\n");
  script->fallback = std::string("2\n");
  script->refuse.emplace("192.0.2.14", Error("failed to dial: no route"));
  auto all = ValidateAllServers(sampleConfig(), fakeFactory(script));
  EXPECT_FALSE(all.success);
  // SBC and Proxy pass. The CM misses one check of nine, and the Hub cannot be reached; either is
  // enough to fail a server, and one failed server fails the whole.
  EXPECT_EQ(all.summary, "验证完成: 2/4 台服务器通过检查");
  const auto& cm = all.servers.at("CM");
  EXPECT_FALSE(cm.success);
  EXPECT_EQ(cm.serverName, "203.0.113.11");
  EXPECT_EQ(cm.summary, "CM 验证完成: 8/9 项通过");
  EXPECT_EQ(cm.items[7].messageKey, "processNotRunning");
  EXPECT_EQ(cm.items[7].name, "FRPS");
  EXPECT_EQ(all.servers.at("SBC").summary, "SBC 验证完成: 10/10 项通过");
  EXPECT_EQ(all.servers.at("Proxy").summary, "Proxy 验证完成: 8/8 项通过");
  const auto& hub = all.servers.at("Hub");
  EXPECT_FALSE(hub.success);
  // A server that cannot be reached still has its entry, with the connection error as its summary
  // and no items, so the total stays at four.
  EXPECT_EQ(hub.summary, "SSH 连接失败: failed to dial: no route");
  EXPECT_TRUE(hub.items.empty());
  // The refused Hub is not counted among the opened connections.
  EXPECT_EQ(script->opened, 3);
  // The CM's MySQL is the container check in the container layout only.
  int dockerCalls = 0;
  for (const auto& c : script->commands()) dockerCalls += c.find("docker ps") != std::string::npos;
  EXPECT_EQ(dockerCalls, 1);

  // ordered_json keeps keys in the order they were written, which lets the lists below check that
  // order; plain json would sort them by name.
  nlohmann::ordered_json j = all;
  std::vector<std::string> keys;
  for (auto& [k, v] : j["servers"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"CM", "SBC", "Proxy", "Hub"}));
  // The Hub has no checks, yet its items must be an empty array and not null, so a reader can loop
  // over them without a special case.
  EXPECT_TRUE(j["servers"]["Hub"]["items"].is_array());
  EXPECT_TRUE(j["servers"]["CM"]["duration"].is_number_integer());
  // A dot would mean a fraction of a second; the start time is written in whole seconds.
  const std::string start = j["servers"]["CM"]["startTime"];
  EXPECT_EQ(start.find('.'), std::string::npos) << start;
  std::vector<std::string> itemKeys;
  for (auto& [k, v] : j["servers"]["CM"]["items"][0].items()) itemKeys.push_back(k);
  EXPECT_EQ(itemKeys, (std::vector<std::string>{"name", "process", "ports", "minPort", "success",
                                                "message", "messageParts", "messageKey"}));
  // Each text by its key, beside the text, for the page to show in its language.
  EXPECT_EQ(j["servers"]["CM"]["items"][0]["messageParts"].dump(),
            R"([{"key":"checkPassed","values":{"ports":"9004|9005"}}])");
  // A passed container check has a key of its own here, where a passed process check has
  // checkPassed.
  EXPECT_EQ(j["servers"]["CM"]["items"][1]["messageParts"].dump(),
            R"([{"key":"containerPassed","values":{"ports":"3306"}}])");
  EXPECT_EQ(j["servers"]["CM"]["items"][7]["messageParts"].dump(),
            R"([{"key":"processNotRunning","values":{"process":"frps"}}])");
  std::vector<std::string> serverKeys;
  for (auto& [k, v] : j["servers"]["CM"].items()) serverKeys.push_back(k);
  EXPECT_EQ(serverKeys,
            (std::vector<std::string>{"serverType", "serverName", "success", "items", "summary",
                                      "summaryParts", "startTime", "endTime", "duration"}));
  EXPECT_EQ(j["servers"]["CM"]["summaryParts"].dump(),
            R"([{"key":"serverValidated","values":{"server":"CM","passed":"8","total":"9"}}])");
  EXPECT_EQ(j["servers"]["Hub"]["summaryParts"].dump(),
            R"([{"key":"sshFailedWith","values":{"detail":"failed to dial: no route"}}])");
  // The text rendered from the parts must equal the stored summary, so the two forms of one
  // message cannot drift apart.
  EXPECT_EQ(messageText(all.servers.at("Hub").summaryParts), all.servers.at("Hub").summary);
  // The overall summary by its key too, and the report made of this very result beside it.
  std::vector<std::string> topKeys;
  for (auto& [k, v] : j.items()) topKeys.push_back(k);
  EXPECT_EQ(topKeys,
            (std::vector<std::string>{"success", "servers", "summary", "summaryParts", "report"}));
  EXPECT_EQ(j["summaryParts"].dump(),
            R"([{"key":"validationSummary","values":{"passed":"2","total":"4"}}])");
  EXPECT_EQ(messageText(all.summaryParts), all.summary);
  // The English report has the same 2/4 as the Chinese summary, and the failed frps check appears
  // in it with its process name filled in.
  EXPECT_NE(all.report.en.find("Summary: Validation completed: 2/4 servers passed\n"),
            std::string::npos);
  EXPECT_NE(all.report.en.find("\n      Message: ❌ Process frps not running\n"), std::string::npos);
  EXPECT_NE(all.report.zh.find("汇总: 验证完成: 2/4 台服务器通过检查\n"), std::string::npos);

  // Any command gets 1 here, so a docker command would pass as well; success alone would not show
  // which check was used, and that is why the commands are searched.
  auto host = std::make_shared<FakeScript>();
  host->fallback = std::string("1\n");
  IPChangeConfig hostCfg = sampleConfig();
  // Only the version differs from the sample configuration, which did send a docker command; this
  // one must lead to the plain process check for MySQL.
  hostCfg.cmVersion = "87.18.0.45";
  auto r = ValidateCM(hostCfg, fakeFactory(host));
  EXPECT_TRUE(r.success);
  for (const auto& c : host->commands()) EXPECT_EQ(c.find("docker"), std::string::npos) << c;
}

// What a program that receives the answer as JSON reads back is what was sent.
TEST(Validation, JsonReadsBackWhatWasWritten) {
  // Built by hand, not by a validation run, so the values need not make sense together; they only
  // have to survive the way to JSON and back.
  AllValidationResult sent;
  sent.success = false;
  sent.summary = "验证完成: 3/4 台服务器通过检查";
  ServerValidationResult cm;
  cm.serverType = "cm";
  cm.serverName = "203.0.113.11";
  cm.success = false;
  cm.summary = "1/2";
  cm.startTime = "2026-12-16T10:00:00Z";
  cm.endTime = "2026-12-16T10:00:02Z";
  cm.duration = 2;
  cm.items = {{"nginx", "nginx", "80|443", 80, true, "ok", "checkPassed"},
              {"dm", "java", "8080", 8080, false, "down", "processNotRunning"}};
  // Only the second item gets parts; the first keeps an empty list, so both forms go through the
  // conversion.
  cm.items[1].messageParts = {Message::of("processNotRunning", {{"process", "java"}})};
  cm.summaryParts = {Message::of("serverValidated", {{"server", "cm"}})};
  sent.servers.emplace("CM", cm);
  const nlohmann::ordered_json j = sent;
  const auto back = j.get<AllValidationResult>();
  // Comparing JSON with JSON covers what is written, but would not notice a field left out on both
  // ways; the checks below look at the fields themselves.
  EXPECT_EQ(nlohmann::ordered_json(back), j);
  EXPECT_EQ(back.servers.at("CM").items.at(1).messageKey, "processNotRunning");
  EXPECT_EQ(back.servers.at("CM").items.at(1).messageParts, cm.items[1].messageParts);
  EXPECT_EQ(back.servers.at("CM").summaryParts, cm.summaryParts);
  EXPECT_TRUE(back.servers.at("CM").items.at(0).messageParts.empty());
  // A text where a bool belongs must be thrown back as a type error, not read as true or false.
  EXPECT_THROW(
      (void)nlohmann::ordered_json::parse(R"({"success":"yes"})").get<AllValidationResult>(),
      nlohmann::json::type_error);
}

}  // namespace
}  // namespace tesk::ipchange
