// The backup phase over a scripted executor: its list, the time stamp, the "sudo " rule, the
// copy out of the container, the masked password and its departures from the common course.
#include "ipchange/backup.h"

#include <ctime>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipchange/masking.h"
#include "support/change_config.h"
#include "support/fake_executor.h"
#include "unit/support/log_capture.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks the backup phase without a server: GetBackupSteps is compared as plain data, while
// ExecuteBackupStep and ExecuteAllBackups run over a FakeScript that answers commands and records
// what was sent, opened and closed. A test sets the script's replies, refusals or failures first,
// hands fakeFactory(script) to the call, and then reads the result and the script. A LogCapture
// has to exist before the call whose log lines it is to hold. The version given to config()
// decides whether the database is dumped inside a container or on the host, and so how many
// commands step 1.8 sends.
constexpr const char* kPassword = "Sim'pass#42";
// The password as a single-quoted shell word: the quote inside it is closed, escaped and reopened.
// The tail pass#42 is the same in both forms, so a search for that fragment finds either one.
constexpr const char* kQuoted = R"('Sim'\''pass#42')";

// The sample record with the CM version that picks the layout.
IPChangeConfig config(const char* version) {
  // The sample record has to carry kPassword as its database password, since the dump's input is
  // compared with mysqlOptionFile(kPassword).
  IPChangeConfig c = testing::changeConfig();
  c.cmVersion = version;
  return c;
}

// Builds the time point from local calendar fields, because the stamp under test is local too; the
// expected digits then do not depend on the machine's time zone. March 2025 goes in as tm_year 125
// and tm_mon 2.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Minus one lets mktime work out whether daylight saving applies. With 0 a summer date would be
  // taken as standard time and show one hour later.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// std::regex rather than GoogleTest's matcher, whose regular expressions are POSIX on Linux and
// a small subset (no brackets, no counts) on Windows.
::testing::AssertionResult matches(const std::string& text, const std::string& pattern) {
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not match " << pattern;
}

// The folder a backup's command makes with mktemp, as the server would name it.
std::string folderFor(const std::string& command) {
  static const std::regex made(R"(/var/backups/tesk-ipchange/([0-9]{14})\.XXXXXX)");
  std::smatch m;
  if (!std::regex_search(command, m, made)) return {};
  return "/var/backups/tesk-ipchange/" + m[1].str() + ".Ab12Cd";
}

// A backup's command answers `before` and then the folder it made, as its last line.
void answerFolders(FakeScript& script, std::string before = {}) {
  script.handler = [before](const std::string& command) -> Result<std::string> {
    return before + folderFor(command) + "\n";
  };
}

// Answers the check a backup makes of its copies as coreutils would: a "type|size" line per
// path, then a checksum line per path; a backup's command with the folder it made; every other
// command succeeds with no output.
std::shared_ptr<FakeScript> scriptWithCopies(std::string dumped = {}) {
  auto script = std::make_shared<FakeScript>();
  script->handler = [dumped](const std::string& command) -> Result<std::string> {
    if (command.find("mktemp -d") != std::string::npos) return dumped + folderFor(command) + "\n";
    const size_t at = command.find("sha256sum --");
    if (at == std::string::npos) return std::string();
    std::vector<std::string> paths;
    std::istringstream words(command.substr(at + 12));
    for (std::string w; words >> w;) paths.push_back(w);
    std::string out;
    for (size_t i = 0; i < paths.size(); ++i) out += fmt::format("regular file|{}\n", 100 + i);
    for (const auto& p : paths) out += std::string(64, 'a') + "  " + p + "\n";
    return out;
  };
  return script;
}

// One-digit fields are padded with zeros, so 7 March 2025, 04:05:09 gives 20250307040509.
TEST(Backup, TimestampIsFourteenLocalDigits) {
  EXPECT_EQ(backupTimestamp(localTime(2025, 3, 7, 4, 5, 9)), "20250307040509");
  EXPECT_EQ(backupTimestamp(localTime(1999, 12, 31, 23, 59, 58)), "19991231235958");
  // A fraction of a second does not show.
  EXPECT_EQ(backupTimestamp(localTime(2026, 1, 2, 13, 0, 0) + std::chrono::milliseconds(999)),
            "20260102130000");
  EXPECT_TRUE(
      std::regex_match(backupTimestamp(std::chrono::system_clock::now()), std::regex(R"(\d{14})")));
}

TEST(Backup, ListInOrderWithOneTimestamp) {
  const auto t = localTime(2025, 3, 7, 4, 5, 9);
  auto steps = GetBackupSteps(config("87.18.0.46"), t);
  struct Want {
    const char* id;
    const char* name;
    const char* server;
    const char* command;
  } want[] = {
      {"1.1", "备份 Cluster 配置", "CM",
       "bash -c 'mkdir -p /tmp/clusters_20250307040509 && cp -rf /home/clusters/* "
       "/tmp/clusters_20250307040509/'"},
      {"1.2", "备份 CM config.ini", "CM",
       "cp -rf /home/env/config.ini /tmp/cm_config_20250307040509.ini"},
      {"1.3", "备份 SBC config.ini", "SBC",
       "cp -rf /home/env/config.ini /tmp/sbc_config_20250307040509.ini"},
      {"1.4", "备份 Proxy config.ini", "Proxy",
       "cp -rf /home/env/config.ini /tmp/proxy_config_20250307040509.ini"},
      {"1.5", "备份系统变量", "CM", "cp -rf /etc/profile /tmp/profile_20250307040509.bak"},
      {"1.6", "备份 Nginx 配置", "CM",
       "cp -rf /vldata/server/cmenv/nginx/conf/vhosts/dm.conf /tmp/dm.conf_20250307040509.bak"},
      {"1.7", "备份 RocketMQ 配置", "CM",
       "cp -rf /vldata/server/cmenv/rocketmq/conf/broker.conf /tmp/broker.conf_20250307040509.bak"},
  };
  ASSERT_EQ(steps.size(), 8u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(steps[i].id, want[i].id);
    EXPECT_EQ(steps[i].name, want[i].name);
    EXPECT_EQ(steps[i].server, want[i].server);
    EXPECT_EQ(steps[i].command, want[i].command);
    EXPECT_EQ(steps[i].followUp, "");
    EXPECT_FALSE(steps[i].noSudo);
  }
  EXPECT_EQ(steps[7].id, "1.8");
  EXPECT_EQ(steps[7].name, "备份 CM 数据库");
  EXPECT_EQ(steps[7].server, "CM");
  EXPECT_TRUE(steps[7].noSudo);
}

TEST(Backup, DatabaseStepByLayout) {
  const auto t = localTime(2025, 3, 7, 4, 5, 9);
  const std::string tables = "vl_dm cluster cluster_server_node cluster_domain_setting server_info";
  for (const char* version : {"87.18.0.46", " 88.0.0.0\n", "87.19.0.x"}) {
    SCOPED_TRACE(version);
    auto s = GetBackupSteps(config(version), t)[7];
    EXPECT_EQ(s.command,
              "sudo docker exec -i mysql mysqldump --defaults-extra-file=/dev/stdin -u root "
              "--result-file=/tmp/backdb_20250307040509.sql " +
                  tables);
    EXPECT_EQ(s.input, mysqlOptionFile(kPassword));
    EXPECT_EQ(s.followUp,
              "sudo docker cp mysql:/tmp/backdb_20250307040509.sql /tmp/backdb_20250307040509.sql");
  }
  for (const char* version : {"", "87.18.0.45", "87.18.0.x", "87.19"}) {
    SCOPED_TRACE(version);
    auto s = GetBackupSteps(config(version), t)[7];
    EXPECT_EQ(s.command,
              "sudo /vldata/server/cmenv/mysql/bin/mysqldump --defaults-extra-file=/dev/stdin -u "
              "root --result-file=/tmp/backdb_20250307040509.sql " +
                  tables);
    EXPECT_EQ(s.input, mysqlOptionFile(kPassword));
    EXPECT_EQ(s.followUp, "");
  }
}

TEST(Backup, SudoRuleAndServers) {
  auto script = scriptWithCopies();
  auto cfg = config("");
  auto f = fakeFactory(script);
  EXPECT_TRUE(ExecuteBackupStep(cfg, "1.1", f).success);
  EXPECT_TRUE(ExecuteBackupStep(cfg, "1.3", f).success);
  EXPECT_TRUE(ExecuteBackupStep(cfg, "1.4", f).success);
  auto r = ExecuteBackupStep(cfg, "1.8", f);
  EXPECT_TRUE(r.success);
  // Each copy is followed by the check of what it made, on the same server.
  ASSERT_EQ(script->sent.size(), 8u);
  // Each copy goes into a fresh folder of root's own, made in the same root shell.
  EXPECT_TRUE(matches(script->sent[0].command,
                      "sudo bash -c 'set -e; umask 077; install -d -m 0700 -o root -g root "
                      "/var/backups/tesk-ipchange; d=\\$\\(mktemp -d "
                      "/var/backups/tesk-ipchange/[0-9]{14}\\.XXXXXX\\); mkdir "
                      "\"\\$d/clusters_[0-9]{14}\" && cp -rf /home/clusters/\\* "
                      "\"\\$d/clusters_[0-9]{14}/\"; echo \"\\$d\"'"));
  EXPECT_TRUE(matches(script->sent[1].command,
                      "sudo stat -c '%F\\|%s\\|%U:%G\\|%a' -- "
                      "/var/backups/tesk-ipchange/[0-9]{14}\\.Ab12Cd/clusters_[0-9]+/tesk01/"
                      "tesk01-sbc-b-2\\.ini /var/backups/tesk-ipchange/[0-9]{14}\\.Ab12Cd/"
                      "clusters_[0-9]+/tesk01/tesk01-proxy-b-2\\.ini && sudo sha256sum -- .*"));
  for (size_t i : {0, 1}) EXPECT_EQ(script->sent[i].host, "203.0.113.11");
  for (size_t i : {2, 3}) EXPECT_EQ(script->sent[i].host, "203.0.113.12");
  for (size_t i : {4, 5}) EXPECT_EQ(script->sent[i].host, "203.0.113.13");
  EXPECT_THAT(script->sent[6].command, ::testing::StartsWith("sudo bash -c 'set -e; umask 077;"));
  EXPECT_THAT(
      script->sent[6].command,
      HasSubstr("; /vldata/server/cmenv/mysql/bin/mysqldump --defaults-extra-file=/dev/stdin "
                "-u root --result-file=\"$d/backdb_"));
  // What the console shows is the command as the operator knows it, with the copy in /tmp.
  EXPECT_THAT(r.command, ::testing::StartsWith("sudo /vldata/server/cmenv/mysql/bin/mysqldump"));
  EXPECT_EQ(script->closed, 4);
  // The dump's copy is recorded in the result, and shown in its output.
  const auto& copies = r.copies;
  ASSERT_EQ(copies.size(), 1u) << r.output;
  EXPECT_NE(r.output.find(copyLine(copies[0])), std::string::npos) << r.output;
  EXPECT_TRUE(matches(copies[0].copy,
                      "/var/backups/tesk-ipchange/[0-9]{14}\\.Ab12Cd/backdb_[0-9]{14}\\.sql"));
  EXPECT_EQ(copies[0].target, kDatabaseTarget);
  EXPECT_EQ(copies[0].size, 100u);
  EXPECT_EQ(copies[0].sha256, std::string(64, 'a'));
  EXPECT_EQ(copies[0].server, "CM");
}

TEST(Backup, ContainerDumpIsCopiedOutAndThePasswordMasked) {
  testing::LogCapture log;
  auto script = scriptWithCopies("dumped\n");
  script->reply("docker cp", "copied");
  auto r = ExecuteBackupStep(config("87.18.0.46"), "1.8", fakeFactory(script));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "备份成功");
  const std::string folder = folderFor(script->sent[0].command);
  ASSERT_FALSE(folder.empty()) << script->sent[0].command;
  EXPECT_TRUE(
      matches(r.output, "dumped\n" + std::regex_replace(folder, std::regex("\\."), "\\.") +
                            "\ncopied\ncopy .*/backdb_[0-9]{14}\\.sql of database vl_dm: 100 "
                            "bytes, sha256 a{64}"));
  EXPECT_EQ(r.error, "");
  EXPECT_THAT(r.command, ::testing::StartsWith("sudo docker exec -i mysql mysqldump "
                                               "--defaults-extra-file=/dev/stdin -u root "));
  ASSERT_EQ(script->sent.size(), 3u);
  EXPECT_THAT(script->sent[0].command,
              HasSubstr("; docker exec -i mysql mysqldump --defaults-extra-file=/dev/stdin -u root "
                        "--result-file=/tmp/backdb_"));
  EXPECT_EQ(script->sent[0].input, mysqlOptionFile(kPassword));
  EXPECT_EQ(script->sent[1].input, "") << "the copy is given nothing";
  // Out of the container into the backup's own folder.
  EXPECT_TRUE(matches(script->sent[1].command,
                      "sudo docker cp mysql:/tmp/backdb_([0-9]{14})\\.sql "
                      "/var/backups/tesk-ipchange/[0-9]{14}\\.Ab12Cd/backdb_[0-9]{14}\\.sql"));
  EXPECT_EQ(script->opened, 1);  // both on the same executor
  EXPECT_EQ(script->closed, 1);

  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 7u) << log.text();
  EXPECT_EQ(lines[0], "[备份] 开始执行步骤: 1.8");
  EXPECT_EQ(lines[1], "[备份] 1.8 - 备份 CM 数据库 (服务器: CM)");
  EXPECT_EQ(lines[2], "[备份] 执行命令: " + r.command);
  // The log names the real places.
  EXPECT_EQ(lines[3], "[备份] 备份目录: " + folder);
  EXPECT_EQ(lines[4], "[备份] 执行 docker cp: " + script->sent[1].command);
  EXPECT_EQ(lines[5], "[备份] 执行成功: 1.8");
  EXPECT_THAT(lines[6], ::testing::StartsWith("[备份] copy " + folder + "/backdb_"));
  EXPECT_THAT(log.text(), Not(HasSubstr("pass#42")));
  EXPECT_THAT(r.command, Not(HasSubstr("pass#42")));
}

TEST(Backup, Failures) {
  struct Case {
    const char* label;
    const char* failOn;  // command fragment that fails; empty: the connection is refused
    const char* message;
    bool commandKept;
    int sent;
  } cases[] = {
      {"dump fails", "docker exec", "备份失败", true, 1},
      {"copy fails", "docker cp", "docker cp 失败", true, 2},
      {"no connection", "", "SSH 连接失败", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    auto script = std::make_shared<FakeScript>();
    answerFolders(*script);
    if (*c.failOn) {
      script->failOn(c.failOn, "failed to run command: Process exited with status 2, stderr: x");
    } else {
      script->refuse.emplace("203.0.113.11", Error("failed to dial: refused"));
    }
    auto r = ExecuteBackupStep(config("87.18.0.46"), "1.8", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, *c.failOn ? "failed to run command: Process exited with status 2, stderr: x"
                                 : "failed to dial: refused");
    // The command is stored once connected, and it is the dump, never the copy.
    if (c.commandKept) {
      EXPECT_THAT(r.command, ::testing::StartsWith("sudo docker exec -i mysql mysqldump "));
    } else {
      EXPECT_EQ(r.command, "");
    }
    EXPECT_EQ(int(script->sent.size()), c.sent);
    EXPECT_EQ(script->closed, script->opened);
    EXPECT_THAT(log.text(), Not(HasSubstr("pass#42")));
  }
  testing::LogCapture log;
  auto script = std::make_shared<FakeScript>();
  answerFolders(*script);
  script->failOn("docker cp", "no such file");
  ExecuteBackupStep(config("87.18.0.46"), "1.8", fakeFactory(script));
  EXPECT_THAT(log.messages(), ::testing::Contains("[备份] docker cp 失败: no such file, 输出: "));
}

// A dump tool or a shell may quote its options or command line in an error: whatever form of
// the password it quotes, neither the log nor the result carries it.
TEST(Backup, FailedDumpErrorIsMasked) {
  // The plain password, its shell-quoted form, and the option file given as input.
  for (const std::string& quoted :
       {std::string(kPassword), std::string(kQuoted), mysqlOptionFile(kPassword)}) {
    SCOPED_TRACE(quoted);
    testing::LogCapture log;
    auto script = std::make_shared<FakeScript>();
    script->failOn("mysqldump",
                   "failed to run command: Process exited with status 2, stderr: "
                   "mysqldump: Got error: 1045: Access denied (using password: " +
                       quoted + ")");
    auto r = ExecuteBackupStep(config(""), "1.8", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "备份失败");
    // Only the password is taken out; the text around it stays, so the cause can still be read.
    EXPECT_THAT(r.error, HasSubstr("Access denied (using password: "));
    EXPECT_THAT(r.error, Not(HasSubstr("pass#42")));
    EXPECT_THAT(log.text(), HasSubstr("Access denied"));
    EXPECT_THAT(log.text(), Not(HasSubstr("pass#42")));
  }
}

TEST(Backup, MissingStepNamesTheAskedId) {
  // "1.9" is just past the last step, while "1.1 " and "1" show that an id has to match exactly,
  // without trimming or prefixes.
  for (const char* id : {"1.9", "9.9", "1.1 ", "1", ""}) {
    SCOPED_TRACE(id);
    auto script = std::make_shared<FakeScript>();
    auto r = ExecuteBackupStep(config(""), id, fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stepId, id);
    EXPECT_EQ(r.message, "步骤不存在");
    EXPECT_EQ(r.error, std::string("invalid step ID: ") + id);
    EXPECT_EQ(r.name, "");
    EXPECT_EQ(r.server, "");
    EXPECT_EQ(r.command, "");
    // The step is looked up before anything is connected, so a wrong id costs no connection.
    EXPECT_EQ(script->opened, 0);
  }
}

TEST(Backup, AllStepsInOrderAndGoingOnAfterAFailure) {
  auto script = scriptWithCopies();
  script->refuse.emplace("203.0.113.12", Error("down"));
  auto results = ExecuteAllBackups(config(""), fakeFactory(script));
  ASSERT_EQ(results.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(results[i].stepId, "1." + std::to_string(i + 1));
    // Index 2 is step 1.3, the only one on the refused SBC address.
    EXPECT_EQ(results[i].success, i != 2) << i;
  }
  // Seven steps reach their server and send two commands each; 1.3 sends none.
  EXPECT_EQ(script->sent.size(), 14u);
}

// A copy whose check cannot be read, or that is not a regular file, fails its backup: a copy
// nobody can verify is no way back.
TEST(Backup, CopyThatCannotBeCheckedFailsTheBackup) {
  struct Case {
    const char* label;
    Result<std::string> answer;
  } cases[] = {
      {"check fails",
       std::unexpected(Error("sha256sum: /tmp/x: No such file", ErrorKind::CommandFailed))},
      {"a directory", std::string("directory|4096\n") + std::string(64, 'b') + "  /tmp/x\n"},
      {"short answer", std::string("regular file|10\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto script = std::make_shared<FakeScript>();
    answerFolders(*script);
    script->rules.push_back({"sha256sum", c.answer});
    auto r = ExecuteBackupStep(config(""), "1.2", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "备份校验失败");
    EXPECT_EQ(r.messageParts, std::vector<Message>{Message::of("backupCheckFailed")});
    EXPECT_NE(r.error, "");
    EXPECT_TRUE(r.copies.empty());
  }
}

// A backup whose command does not name a folder of its own under the root place (another path,
// none, one with a slash in the made part) has made no copy the restore can trust.
TEST(Backup, ACommandThatNamesNoFolderOfItsOwnFailsTheBackup) {
  for (const char* said : {"", "/tmp\n", "/var/backups/tesk-ipchange/x\n",
                           "/var/backups/tesk-ipchange/20250307040509.Ab/cd\n"}) {
    SCOPED_TRACE(said);
    auto script = std::make_shared<FakeScript>();
    script->handler = [said](const std::string&) -> Result<std::string> {
      return std::string(said);
    };
    auto r = ExecuteBackupStep(config(""), "1.5", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.error, HasSubstr("did not name the folder"));
    EXPECT_TRUE(r.copies.empty());
  }
}

// Copies made in a backup's own folder, and those of journals written before there was one (in
// /tmp), are the backup's own; one in another folder, or in a folder of another time, is not.
TEST(Backup, ACopyIsTheBackupsOwnInItsFolderOrInTmp) {
  const auto cfg = config("");
  auto copy = [](const std::string& path) {
    return BackupCopy{"1.5", "CM", path, "/etc/profile", 1, std::string(64, 'a')};
  };
  EXPECT_TRUE(isBackupsOwn(cfg, copy("/var/backups/tesk-ipchange/20250307040509.Ab12Cd/"
                                     "profile_20250307040509.bak")));
  EXPECT_TRUE(isBackupsOwn(cfg, copy("/tmp/profile_20250307040509.bak")));
  EXPECT_FALSE(isBackupsOwn(cfg, copy("/var/backups/tesk-ipchange/20250307040508.Ab12Cd/"
                                      "profile_20250307040509.bak")));
  EXPECT_FALSE(isBackupsOwn(cfg, copy("/var/backups/tesk-ipchange/20250307040509.Ab12Cd/x/"
                                      "profile_20250307040509.bak")));
  EXPECT_FALSE(isBackupsOwn(cfg, copy("/home/op/profile_20250307040509.bak")));
}

}  // namespace
}  // namespace tesk::ipchange
