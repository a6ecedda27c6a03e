// Every operation of discovery, backups, the DNS check and the service stop once through
// `tesk-ipchange call`, against the simulated cluster, with the records on standard input: the
// answers read as the page expects them, and neither the answers nor the day's log hold any of
// the cluster's passwords.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/rules.h"
#include "core/timefmt.h"
#include "integration/cluster/workflow_support.h"
#include "integration/support/program_run.h"
#include "support/files.h"

namespace tesk::cluster {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::programPath;
using testing::slurp;

// The day's log where the program writes it: the configured temporary directory.
fs::path dayLog() {
  // An empty TMPDIR is passed over like an unset one.
  const char* t = std::getenv("TMPDIR");
  fs::path dir = t && *t ? fs::path(t) : fs::temp_directory_path();
  return dir / logFileName(localDate(std::chrono::system_clock::now()));
}

class WorkflowCli : public SimClusterTest {
 public:
  // The run stops services; they come back for whoever uses the cluster next.
  static void TearDownTestSuite() { EXPECT_TRUE(clusterCommand({"reset"})); }

 protected:
  void SetUp() override {
    SimClusterTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function; without this check the
    // body would go on with a cluster that is not ready.
    if (HasFatalFailure()) return;
    // mkdtemp writes the final name into this array, so it cannot be a string literal. It creates
    // the directory with mode 0700, which keeps the record inside it to this user.
    char tmpl[] = "/tmp/tesk-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    hosts_ = simHostsText();
    ASSERT_FALSE(hosts_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);  // the record on disk holds passwords
  }

  struct Answer {
    int status = -1;
    std::string out;
    std::string err;
  };

  // `tesk-ipchange call NAME - ARGS...` with `stdinJson` as the first argument.
  Answer call(const std::string& name, const ordered_json& stdinJson,
              const std::vector<std::string>& more = {}) {
    const fs::path input = dir_ / "arg.json";
    {
      std::ofstream f(input);
      f << stdinJson.dump();
    }
    ::chmod(input.c_str(), 0600);
    std::string line = shellQuote(programPath().string()) + " call " + shellQuote(name) + " -";
    for (const auto& a : more) line += " " + shellQuote(a);
    line += " < " + shellQuote(input.string()) + " 2> " + shellQuote((dir_ / "err").string());
    auto r = shellWithIsolatedResolver(hosts_, line);
    fs::remove(input);
    return {r.exitCode, r.output, slurp(dir_ / "err")};
  }

  fs::path dir_;
  std::string hosts_;
};

TEST_F(WorkflowCli, EveryOperationAnswersAndNothingLeaksAPassword) {
  ASSERT_TRUE(fs::exists(programPath())) << programPath();
  const auto record = simRecord();
  const ordered_json rec = record;
  const ordered_json cm = record.cmServer;
  const auto logBefore = fs::exists(dayLog()) ? fs::file_size(dayLog()) : 0;
  std::string everything;  // every answer and error output but the password's own answer
  auto ok = [&](const char* what, const Answer& a) {
    EXPECT_EQ(a.status, 0) << what << ": " << a.err;
    everything += a.out + a.err;
    try {
      return ordered_json::parse(a.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << what << " answered no JSON: " << a.out;
      return ordered_json();
    }
  };

  EXPECT_EQ(ok("GetClusterName", call("GetClusterName", cm)), record.clusterName);
  auto password = call("GetMySQLPassword", cm);
  EXPECT_EQ(password.status, 0);
  EXPECT_TRUE(password.out == ordered_json(sim().mysqlRootPassword).dump() + "\n")
      << "GetMySQLPassword did not answer the database password";
  everything += password.err;
  EXPECT_EQ(ok("GetCMVersion", call("GetCMVersion", cm)), sim().cmVersion);
  EXPECT_EQ(
      ok("ResolveClusterFiles",
         call("ResolveClusterFiles", cm, {"\"" + record.clusterName + "\""})),
      (ordered_json{{"proxyFile", record.clusterProxyFile}, {"sbcFile", record.clusterSBCFile}}));

  auto step = ok("ExecuteBackupStep", call("ExecuteBackupStep", rec, {"\"1.8\""}));
  EXPECT_EQ(step.value("success", false), true) << step.dump();
  EXPECT_EQ(step.value("message", ""), "备份成功");
  EXPECT_TRUE(step.value("command", "").find(" --defaults-extra-file=/dev/stdin ") !=
              std::string::npos)
      << step.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : step.items()) keys.push_back(k);
  // The record's fields in their order, with the message's key and values beside its text.
  EXPECT_EQ(keys, (std::vector<std::string>{"stepId", "name", "server", "command", "success",
                                            "message", "messageParts", "output", "error",
                                            "startTime", "endTime", "duration"}));
  EXPECT_EQ(
      step["messageParts"],
      (ordered_json::array({{{"key", "backupSucceeded"}, {"values", ordered_json::object()}}})))
      << step.dump();

  auto backups = ok("ExecuteAllBackups", call("ExecuteAllBackups", rec));
  ASSERT_EQ(backups.size(), 8u) << backups.dump();
  for (const auto& r : backups) EXPECT_EQ(r.value("success", false), true) << r.dump();

  auto dns = ok("CheckAllDNS", call("CheckAllDNS", rec));
  ASSERT_EQ(dns.size(), 3u) << dns.dump();
  for (const char* key : {"cm", "sbc", "proxy"}) {
    EXPECT_EQ(dns[key].value("match", false), true) << dns.dump();
    EXPECT_FALSE(dns[key].contains("error"));
  }

  auto stop = ok("ExecuteServiceStep", call("ExecuteServiceStep", rec, {"\"3.2.1\""}));
  EXPECT_EQ(stop.value("message", ""), "执行完成") << stop.dump();
  EXPECT_EQ(stop.value("command", ""), "sudo watchdog.sh disable 2>&1 || true");
  auto missing = ok("ExecuteServiceStep", call("ExecuteServiceStep", rec, {"\"3.1\""}));
  EXPECT_EQ(missing.value("message", ""), "步骤不存在");
  EXPECT_EQ(missing.value("error", "?"), "");
  auto cmStops = ok("StopCMServices", call("StopCMServices", rec));
  ASSERT_EQ(cmStops.size(), 2u);
  auto clusterStops = ok("StopClusterServices", call("StopClusterServices", rec));
  ASSERT_EQ(clusterStops.size(), 9u);
  for (const auto& r : clusterStops) EXPECT_EQ(r.value("success", false), true) << r.dump();

  EXPECT_TRUE(holdsNoPassword("the answers", everything));
  const std::string log = slurp(dayLog()).substr(logBefore);
  EXPECT_TRUE(log.find("[备份] 执行命令: sudo ") != std::string::npos) << "the run wrote no log";
  EXPECT_TRUE(log.find("[停止服务] 执行成功: 3.2.9") != std::string::npos);
  EXPECT_TRUE(log.find("[DNS检查] 所有域名检查完成") != std::string::npos);
  EXPECT_TRUE(holdsNoPassword("the day's log", log));
}

}  // namespace
}  // namespace tesk::cluster
