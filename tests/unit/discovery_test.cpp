// Cluster discovery over a scripted executor: what each query sends, how it reads the answer,
// and every error text.
#include "ipchange/discovery.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/fake_executor.h"
#include "unit/support/log_capture.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;

// The record handed to the queries. Its publicIP is the host name the fake records for each
// command, and the key under which a connection is refused.
ssh::ServerConfig cm() {
  ssh::ServerConfig s;
  s.type = "cm";
  s.publicIP = "203.0.113.11";
  s.sshPassword = "Vel#cm.2026";
  return s;
}

// What a query answered: its value, or its error's text prefixed with "error: ".
std::string outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); }

// One row of the table: the query to run, the exact command it must send, the scripted reply to
// that command, and the expected text in the form outcome() gives it.
struct QueryCase {
  const char* label;
  std::function<Result<std::string>(const ssh::ExecutorFactory&)> query;
  const char* command;
  Result<std::string> reply;
  const char* want;
};

// A reply standing for a command that ran and failed; the query has to put its own words in front
// of this text.
Result<std::string> failed(const char* text) {
  return std::unexpected(Error(text, ErrorKind::CommandFailed));
}

// Joins the two file names into one text, SBC first, so that this query fits the same table as
// those answering a single string. An error passes through unchanged.
Result<std::string> filesAsText(const ssh::ExecutorFactory& f, const std::string& name) {
  auto r = ResolveClusterFiles(cm(), name, f);
  if (!r) return fail(r.error());
  return r->sbcFile + " | " + r->proxyFile;
}

TEST(Discovery, QueriesReadTheirAnswers) {
  // The lambdas bring the queries to one signature, leaving the executor factory as the open
  // argument.
  auto name = [](const ssh::ExecutorFactory& f) { return GetClusterName(cm(), f); };
  auto password = [](const ssh::ExecutorFactory& f) { return GetMySQLPassword(cm(), f); };
  auto version = [](const ssh::ExecutorFactory& f) { return GetCMVersion(cm(), f); };
  auto files = [](const ssh::ExecutorFactory& f) { return filesAsText(f, "tesk01"); };
  const char* ls = "sudo ls -1 /home/clusters/ 2>/dev/null";
  const char* grep = "sudo grep 'mysql=' /var/log/mysql.log 2>/dev/null | tail -1";
  const char* lsCluster = "sudo ls -1 /home/clusters/tesk01/ 2>/dev/null";
  const char* cat = "cat /etc/version 2>/dev/null";
  const std::string runErr = "failed to run command: Process exited with status 2, stderr: ";
  // Some rows show a choice being made. From "mysql=first mysql=second" the value ends at the next
  // marker, giving "first". Of "a-sbc-1.ini" and "b-sbc-2.ini" the later one wins.
  // "x-sbc-proxy-1.ini" serves as both files, while "x-sbc-1.ini.bak" is passed over because it
  // does not end in .ini.
  const QueryCase cases[] = {
      {"first entry wins", name, ls, std::string("alpha\nbeta\n"), "alpha"},
      {"blank lines and ls: skipped", name, ls, std::string("\n ls:\n\r\n  gamma \r\nbeta"),
       "gamma"},
      {"empty directory", name, ls, std::string(""), "error: no cluster found in /home/clusters/"},
      {"only white space", name, ls, std::string(" \n\t\n"),
       "error: no cluster found in /home/clusters/"},
      {"listing fails", name, ls,
       failed("failed to run command: Process exited with status 2, stderr: "),
       "error: failed to list clusters directory: failed to run command: Process exited with "
       "status 2, stderr: "},

      {"word right after mysql=", password, grep,
       std::string("2026-01-02 init: mysql=Sim'pass#42 for user root@localhost\n"), "Sim'pass#42"},
      {"up to the next mysql=", password, grep, std::string("mysql=first mysql=second"), "first"},
      {"tab before the password", password, grep, std::string("x mysql=\tpw rest"), "pw"},
      {"only blanks after mysql=", password, grep, std::string("note mysql=   \n"),
       "error: MySQL password not found in /var/log/mysql.log (last line: note mysql=)"},
      {"no matching line", password, grep, std::string(""),
       "error: MySQL password not found in /var/log/mysql.log (last line: )"},
      // A value behind a second marker may be a password: it never reaches the error text.
      {"value only behind a second marker", password, grep,
       std::string("a mysql= mysql=Hidden#9 tail"),
       "error: MySQL password not found in /var/log/mysql.log (last line: a mysql=******)"},
      {"reading fails", password, grep, failed("ssh: session lost"),
       "error: failed to read MySQL log: ssh: session lost"},

      {"the two among others", files, lsCluster,
       std::string("tesk01-media-a-1.ini\ntesk01-proxy-b-2.ini\ntesk01-sbc-b-2.ini\nnotes.txt\n"),
       "tesk01-sbc-b-2.ini | tesk01-proxy-b-2.ini"},
      {"last of two SBC files", files, lsCluster,
       std::string("a-sbc-1.ini\n  b-sbc-2.ini  \nc-proxy-1.ini"), "b-sbc-2.ini | c-proxy-1.ini"},
      {"a name with both counts for both", files, lsCluster,
       std::string("x-sbc-proxy-1.ini\nx-sbc-1.ini.bak"), "x-sbc-proxy-1.ini | x-sbc-proxy-1.ini"},
      {"no Proxy file", files, lsCluster, std::string("t-sbc-1.ini\nt-proxy-1.txt"),
       "error: proxy cluster ini not found in /home/clusters/tesk01/"},
      {"no SBC file", files, lsCluster, std::string("t-proxy-1.ini\n"),
       "error: sbc cluster ini not found in /home/clusters/tesk01/"},
      {"cluster listing fails", files, lsCluster, failed("boom"),
       "error: failed to list cluster directory: boom"},

      {"trimmed version", version, cat, std::string(" 87.18.0.46\n"), "87.18.0.46"},
      {"only a line break", version, cat, std::string("\n"), "error: /etc/version is empty"},
      {"missing file", version, cat, failed(runErr.c_str()),
       "error: failed to read /etc/version: failed to run command: Process exited with status 2, "
       "stderr: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto script = std::make_shared<FakeScript>();
    // The rule is added directly because the reply may be an error as well as a text.
    script->rules.push_back({c.command, c.reply});
    // A command other than the expected one gets this error, so a changed command shows up in the
    // outcome too.
    script->fallback = std::unexpected(Error("unexpected command"));
    EXPECT_EQ(outcome(c.query(fakeFactory(script))), c.want);
    // One command over one connection, closed again also when the reply was an error or could not
    // be read.
    ASSERT_EQ(script->sent.size(), 1u);
    EXPECT_EQ(script->sent[0].command, c.command);
    EXPECT_EQ(script->sent[0].host, "203.0.113.11");
    EXPECT_EQ(script->opened, 1);
    EXPECT_EQ(script->closed, 1);
  }
}

// The refusal happens while the executor is made, so the four queries share one wording and no
// command is sent.
TEST(Discovery, ConnectionFailureIsWrapped) {
  auto script = std::make_shared<FakeScript>();
  script->refuse.emplace("203.0.113.11", Error("failed to dial: connection refused"));
  auto f = fakeFactory(script);
  const std::string want =
      "error: failed to create SSH executor: failed to dial: connection refused";
  EXPECT_EQ(outcome(GetClusterName(cm(), f)), want);
  EXPECT_EQ(outcome(GetMySQLPassword(cm(), f)), want);
  EXPECT_EQ(outcome(GetCMVersion(cm(), f)), want);
  EXPECT_EQ(outcome(filesAsText(f, "tesk01")), want);
  EXPECT_TRUE(script->sent.empty());
}

// The name becomes part of a path in a command run with sudo, so path steps, blanks, a leading
// dash or dot and shell signs are refused first.
TEST(Discovery, ClusterNameMustPassTheNameRuleBeforeAnythingIsConnected) {
  for (const char* bad : {"", "../etc", "a b", "-x", ".hidden", "t;reboot", "x/"}) {
    SCOPED_TRACE(bad);
    auto script = std::make_shared<FakeScript>();
    auto r = ResolveClusterFiles(cm(), bad, fakeFactory(script));
    ASSERT_FALSE(r.has_value());
    // The refusal quotes the name as it was given, so even an empty one is visible as "".
    EXPECT_NE(r.error().text().find(std::string("\"") + bad + "\""), std::string::npos)
        << r.error().text();
    EXPECT_EQ(script->opened, 0);
  }
}

TEST(Discovery, WritesNothingToTheLog) {
  // The capture has to exist before the first query, or lines written earlier would be missed.
  testing::LogCapture log;
  auto script = std::make_shared<FakeScript>();
  script->reply("grep", "x mysql=Sim'pass#42 y");
  // The blank after the slash matters: it matches "ls -1 /home/clusters/ 2>/dev/null" but not the
  // listing of /home/clusters/tesk01/, which has its own reply below.
  script->reply("ls -1 /home/clusters/ ", "tesk01");
  script->reply("ls -1 /home/clusters/tesk01/", "tesk01-sbc-b-2.ini\ntesk01-proxy-b-2.ini");
  script->reply("cat", "87.18.0.46");
  auto f = fakeFactory(script);
  // The answers are checked as well, because an empty log proves something only if the queries
  // really handled the password and the names.
  EXPECT_EQ(outcome(GetMySQLPassword(cm(), f)), "Sim'pass#42");
  EXPECT_EQ(outcome(GetClusterName(cm(), f)), "tesk01");
  EXPECT_EQ(outcome(GetCMVersion(cm(), f)), "87.18.0.46");
  EXPECT_TRUE(ResolveClusterFiles(cm(), "tesk01", f).has_value());
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace tesk::ipchange
