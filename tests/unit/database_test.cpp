// The database step: the statements BuildSQL fills (and refuses), the client command of both
// layouts, the single statement through the common course, the group (its tables side by side) with
// its report, the "error" judge, the whole-address refusal where the server has no
// REGEXP_REPLACE, and the table viewer's name check, over a scripted executor.
#include "ipchange/database.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "core/rules.h"
#include "ipchange/masking.h"
#include "support/change_config.h"
#include "support/fake_executor.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;

constexpr const char* kPassword = "Sim'pass#42";
constexpr const char* kHome =
    "sudo mkdir -p /home/velmora && sudo chown -R velmora:velmora /home/velmora";

IPChangeConfig sampleConfig() { return testing::changeConfig(); }

StepRow stepOf(const std::string& id) {
  for (const auto& s : GetDatabaseUpdateSteps()) {
    if (s.id == id) return s;
  }
  return {.id = id, .name = "", .server = ""};
}

TEST(Database, BuildSQL) {
  const auto cfg = sampleConfig();
  const std::string domains =
      "UPDATE vl_dm.cluster_server_node SET domains=REGEXP_REPLACE(domains, "
      "'(?<![0-9.]){}(?![.]*[0-9])', '{}') WHERE ip='{}';";
  struct Case {
    const char* id;
    std::string sql;
  } cases[] = {
      {"4.5.1",
       "UPDATE vl_dm.cluster SET public_ip='203.0.113.12' WHERE intranet_ip='192.0.2.12';"},
      {"4.5.2",
       fmt::format(fmt::runtime(domains), "198[.]51[.]100[.]12", "203.0.113.12", "192.0.2.12")},
      {"4.5.3",
       fmt::format(fmt::runtime(domains), "198[.]51[.]100[.]13", "203.0.113.13", "192.0.2.13")},
      {"4.5.4",
       fmt::format(fmt::runtime(domains), "198[.]51[.]100[.]12", "203.0.113.12", "192.0.2.14")},
      {"4.5.5",
       "UPDATE vl_dm.cluster_domain_setting SET ip='203.0.113.12' WHERE domain_mark='sbc';"},
      {"4.5.6",
       "UPDATE vl_dm.cluster_domain_setting SET ip='203.0.113.13' WHERE domain_mark='proxy';"},
      {"4.5.7",
       "UPDATE vl_dm.cluster_domain_setting SET ip='203.0.113.11' WHERE domain_mark='vcm';"},
      {"4.5.8", "DELETE FROM vl_dm.server_info;"},
  };
  ASSERT_EQ(GetDatabaseUpdateSteps().size(), 8u);
  for (const auto& c : cases) EXPECT_EQ(BuildSQL(stepOf(c.id), cfg), c.sql) << c.id;
  EXPECT_EQ(BuildSQL(stepOf("4.5.9"), cfg), "");

  // A bad value in each position of each statement empties exactly the statements that use it.
  struct Bad {
    std::string* (*field)(IPChangeConfig&);
    std::vector<std::string> empties;
  } bads[] = {
      {[](IPChangeConfig& c) { return &c.newIPs.sbc; }, {"4.5.1", "4.5.2", "4.5.4", "4.5.5"}},
      {[](IPChangeConfig& c) { return &c.internalIPs.sbc; }, {"4.5.1", "4.5.2"}},
      {[](IPChangeConfig& c) { return &c.oldIPs.sbc; }, {"4.5.2", "4.5.4"}},
      {[](IPChangeConfig& c) { return &c.oldIPs.proxy; }, {"4.5.3"}},
      {[](IPChangeConfig& c) { return &c.newIPs.proxy; }, {"4.5.3", "4.5.6"}},
      {[](IPChangeConfig& c) { return &c.internalIPs.proxy; }, {"4.5.3"}},
      {[](IPChangeConfig& c) { return &c.internalIPs.hub; }, {"4.5.4"}},
      {[](IPChangeConfig& c) { return &c.newIPs.cm; }, {"4.5.7"}},
      {[](IPChangeConfig& c) { return &c.oldIPs.cm; }, {}},
      {[](IPChangeConfig& c) { return &c.internalIPs.cm; }, {}},
  };
  for (const char* badValue :
       {"203.0.113.300", "", "1.2.3", "1.2.3.4'; DROP TABLE x; --", " 1.2.3.4", "1.2.3.4\n"}) {
    for (const auto& b : bads) {
      IPChangeConfig c = sampleConfig();
      *b.field(c) = badValue;
      for (const auto& s : GetDatabaseUpdateSteps()) {
        const bool empty = std::find(b.empties.begin(), b.empties.end(), s.id) != b.empties.end();
        EXPECT_EQ(BuildSQL(s, c).empty(), empty) << s.id << " with " << badValue;
      }
    }
  }
}

TEST(Database, ClientCommandBothLayouts) {
  const std::string sql = "DELETE FROM vl_dm.server_info;";
  EXPECT_EQ(buildMySQLCmd(sql, true),
            "sudo docker exec -i mysql mysql --defaults-extra-file=/dev/stdin -u root -e \"DELETE "
            "FROM vl_dm.server_info;\"");
  EXPECT_EQ(buildMySQLCmd(sql, false),
            "sudo /vldata/server/cmenv/mysql/bin/mysql --defaults-extra-file=/dev/stdin -u root -e "
            "\"DELETE FROM vl_dm.server_info;\"");
}

// The option file reads back as the password whatever it holds: quotes, a comment sign, a
// backslash, blanks and line ends are quoted and escaped the way the client's reader undoes.
TEST(Database, OptionFileQuotesThePassword) {
  struct Case {
    const char* password;
    const char* line;
  } cases[] = {
      {"Sim'pass#42", "password=\"Sim'pass#42\""},
      {"a\"b\\c", "password=\"a\\\"b\\\\c\""},
      {" x\ty\n", "password=\" x\\ty\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mysqlOptionFile(c.password), std::string("[client]\n") + c.line + "\n");
    // Every form an error could quote is masked.
    const std::string leaked = "x " + shellQuote(c.password) + " " + c.password + " " + c.line;
    EXPECT_EQ(maskPassword(leaked, c.password).find(c.password), std::string::npos) << leaked;
  }
}

TEST(Database, SingleStatementShowsTheSqlOnly) {
  for (const char* version : {"87.18.0.46", ""}) {
    auto script = std::make_shared<FakeScript>();
    IPChangeConfig cfg = sampleConfig();
    cfg.cmVersion = version;
    auto r = ExecuteDatabaseUpdate(cfg, "4.5.3", fakeFactory(script));
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "数据库更新成功");
    EXPECT_EQ(r.server, "CM");
    EXPECT_EQ(r.name, "更新 cluster_server_node 表 - domains (Proxy)");
    EXPECT_EQ(r.command, BuildSQL(stepOf("4.5.3"), cfg));
    ASSERT_EQ(script->sent.size(), 2u);
    EXPECT_EQ(script->sent[0].command, kHome);
    EXPECT_EQ(script->sent[1].command, buildMySQLCmd(r.command, *version != 0));
    EXPECT_EQ(script->sent[1].input, mysqlOptionFile(kPassword));
    EXPECT_EQ(script->sent[0].input, "");
    EXPECT_EQ(script->opened, 1);
    EXPECT_EQ(script->closed, 1);
    nlohmann::ordered_json j = r;
    EXPECT_EQ(j.dump().find("pass#42"), std::string::npos);
  }
}

TEST(Database, SingleStatementOutcomes) {
  {  // a statement that cannot be built connects nothing and carries no error text
    auto script = std::make_shared<FakeScript>();
    IPChangeConfig cfg = sampleConfig();
    cfg.newIPs.proxy = "203.0.113.300";
    auto r = ExecuteDatabaseUpdate(cfg, "4.5.6", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "SQL 构建失败");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.command, "");
    EXPECT_EQ(script->opened, 0);
  }
  for (const char* id : {"4.5.9", "4.5 ", "", "4.5.1.1"}) {
    auto script = std::make_shared<FakeScript>();
    auto r = ExecuteDatabaseUpdate(sampleConfig(), id, fakeFactory(script));
    EXPECT_EQ(r.message, "步骤不存在") << id;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(script->opened, 0);
  }
  {  // output mentioning "error" in any case fails the statement
    auto script = std::make_shared<FakeScript>();
    script->reply("-e", "Warning: an Error occurred\n");
    auto r = ExecuteDatabaseUpdate(sampleConfig(), "4.5.1", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "数据库更新失败");
    EXPECT_EQ(r.output, "Warning: an Error occurred\n");
    EXPECT_EQ(r.error, "SQL execution error");
  }
  {  // a failed run; the home directory failing changes nothing
    auto script = std::make_shared<FakeScript>();
    script->failOn("mkdir", "failed to run command: exit 1, stderr: mkdir");
    script->failOn("-e",
                   "failed to run command: exit 1, stderr: ERROR 1045 (28000): Access "
                   "denied for user 'root'@'localhost' -pSim'pass#42");
    auto r = ExecuteDatabaseUpdate(sampleConfig(), "4.5.8", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "数据库更新失败");
    EXPECT_NE(r.error.find("Access denied"), std::string::npos);
    EXPECT_EQ(r.error.find("pass#42"), std::string::npos) << "a password echoed in stderr";
  }
  // A server without REGEXP_REPLACE rejects the domains statement, and the step says why. MySQL
  // 5.7 names the function when a default database is selected, and without one (the statements
  // name their tables in full) answers only "No database selected".
  for (const char* answer : {"ERROR 1305 (42000) at line 1: FUNCTION vl_dm.REGEXP_REPLACE does "
                             "not exist\n",
                             "ERROR 1046 (3D000) at line 1: No database selected\n"}) {
    SCOPED_TRACE(answer);
    auto script = std::make_shared<FakeScript>();
    script->failOn("REGEXP_REPLACE",
                   std::string("failed to run command: exit 1, stderr: ") + answer);
    auto r = ExecuteDatabaseUpdate(sampleConfig(), "4.5.2", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "数据库更新失败");
    EXPECT_TRUE(
        r.error.starts_with("the database server has no REGEXP_REPLACE (MySQL before "
                            "8.0): the statement was refused and the domains column "
                            "left unchanged"))
        << r.error;
    EXPECT_NE(r.error.find(answer), std::string::npos);
  }
  {  // the same answer to another statement is that statement's own failure
    auto script = std::make_shared<FakeScript>();
    script->failOn("-e",
                   "failed to run command: exit 1, stderr: ERROR 1046 (3D000) at line 1: "
                   "No database selected\n");
    auto r = ExecuteDatabaseUpdate(sampleConfig(), "4.5.1", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.find("REGEXP_REPLACE"), std::string::npos) << r.error;
  }
}

TEST(Database, GroupWritesItsTablesSideBySide) {
  {
    auto script = std::make_shared<FakeScript>();
    auto r = ExecuteDatabaseUpdate(sampleConfig(), "4.5", fakeFactory(script));
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.name, "更新数据库");
    EXPECT_EQ(r.server, "CM");
    EXPECT_EQ(r.command, "批量数据库更新 (8 个 SQL)");
    EXPECT_EQ(r.message, "完成 8/8 个数据库更新");
    EXPECT_EQ(r.messageParts, std::vector<Message>{Message::of("databaseUpdatesDone",
                                                               {{"done", "8"}, {"total", "8"}})});
    EXPECT_EQ(r.output,
              "[4.5.1] 成功\n[4.5.2] 成功\n[4.5.3] 成功\n[4.5.4] 成功\n[4.5.5] 成功\n"
              "[4.5.6] 成功\n[4.5.7] 成功\n[4.5.8] 成功\n");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(script->opened, 4);  // one per table, channels of one connection where shared
    EXPECT_EQ(script->closed, 4);
    ASSERT_EQ(script->sent.size(), 9u);
    EXPECT_EQ(script->sent[0].command, kHome);
  }
  {  // tables are written side by side, the statements of one table in the list's order: the
     // first table's statement is held until the last table's has been sent
    auto script = std::make_shared<FakeScript>();
    std::mutex mu;
    std::condition_variable cv;
    bool lastSent = false;
    script->handler = [&](const std::string& command) -> Result<std::string> {
      std::unique_lock lock(mu);
      if (command.find("server_info") != std::string::npos) {
        lastSent = true;
        cv.notify_all();
      } else if (command.find("vl_dm.cluster SET") != std::string::npos) {
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return lastSent; })) {
          return fail("the tables were written one after another");
        }
      }
      return std::string();
    };
    auto r = ExecuteDatabaseUpdate(sampleConfig(), "4.5", fakeFactory(script));
    EXPECT_TRUE(r.success) << r.output;
    std::vector<std::string> domainMarks;
    for (const auto& c : script->commands()) {
      for (const char* mark : {"'sbc'", "'proxy'", "'vcm'"}) {
        if (c.find(std::string("domain_mark=") + mark) != std::string::npos) {
          domainMarks.push_back(mark);
        }
      }
    }
    EXPECT_EQ(domainMarks, (std::vector<std::string>{"'sbc'", "'proxy'", "'vcm'"}));
  }
  {  // two statements cannot be built: the other six still run; no error text
    auto script = std::make_shared<FakeScript>();
    IPChangeConfig cfg = sampleConfig();
    cfg.newIPs.proxy = "203.0.113.300";
    auto r = ExecuteDatabaseUpdate(cfg, "4.5", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "完成 6/8 个数据库更新");
    EXPECT_EQ(r.output,
              "[4.5.1] 成功\n[4.5.2] 成功\n[4.5.3] SQL 构建失败\n[4.5.4] 成功\n[4.5.5] 成功\n"
              "[4.5.6] SQL 构建失败\n[4.5.7] 成功\n[4.5.8] 成功\n");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(script->sent.size(), 7u);
  }
  {  // the first failure's error stays; an SQL error line and a failed run line
    auto script = std::make_shared<FakeScript>();
    script->reply("domain_mark='sbc'", "ERROR in data\n");
    script->failOn("server_info", "failed to run command: exit 1, stderr: gone");
    auto r = ExecuteDatabaseUpdate(sampleConfig(), "4.5", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "完成 6/8 个数据库更新");
    EXPECT_EQ(r.error, "SQL execution error");
    EXPECT_NE(r.output.find("[4.5.5] SQL 错误: ERROR in data\n\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[4.5.8] 失败: failed to run command: exit 1, stderr: gone\n输出: \n"),
              std::string::npos)
        << r.output;
  }
  {  // no connection: nothing attempted
    auto script = std::make_shared<FakeScript>();
    script->refuse.emplace("203.0.113.11", Error("failed to dial: refused"));
    auto r = ExecuteDatabaseUpdate(sampleConfig(), "4.5", fakeFactory(script));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "SSH 连接失败");
    EXPECT_EQ(r.command, "批量数据库更新");
    EXPECT_EQ(r.error, "failed to dial: refused");
  }
  {  // the eight singly, one connection each
    auto script = std::make_shared<FakeScript>();
    auto all = UpdateDatabase(sampleConfig(), fakeFactory(script));
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[7].stepId, "4.5.8");
    EXPECT_EQ(script->opened, 8);
  }
}

TEST(Database, QueryDatabaseTable) {
  auto script = std::make_shared<FakeScript>();
  script->reply("server_info", "*** 1. row ***\nid: 1\n");
  auto ok = QueryDatabaseTable(sampleConfig(), "server_info", fakeFactory(script));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "*** 1. row ***\nid: 1\n");
  ASSERT_EQ(script->sent.size(), 2u);
  EXPECT_EQ(script->sent[1].command, buildMySQLCmd("SELECT * FROM vl_dm.server_info\\G", true));
  EXPECT_EQ(script->sent[1].input, mysqlOptionFile(kPassword));

  for (const char* bad : {"mysql.user", "cluster;", "", "CLUSTER", "server_info "}) {
    auto r = QueryDatabaseTable(sampleConfig(), bad, fakeFactory(script));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("cannot be viewed"), std::string::npos);
  }
  EXPECT_EQ(script->opened, 1);

  script->reply("vl_dm.cluster\\G", "status: error\n");
  auto err = QueryDatabaseTable(sampleConfig(), "cluster", fakeFactory(script));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "SQL 执行错误: status: error\n");
}

}  // namespace
}  // namespace tesk::ipchange
