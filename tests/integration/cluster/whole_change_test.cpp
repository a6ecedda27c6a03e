// The whole IP change on the simulated cluster, through `tesk-ipchange call` in the console's
// order (discovery, backups, DNS, clock, stop, 4.1 to 4.5, the new-address check, restart,
// watchdogs, validation), in the host layout (the container layout's whole change is made by
// `run` in run_change_test.cpp, step by step as the page makes it). Afterwards every file holds
// the new addresses exactly where the old ones stood and nothing else changed, the database rows
// are rewritten, validation passes, and no password stands in the day's log or in any answer.
// The run is also the one with mixed logins, as operators' servers have them: the SBC takes
// passwords through keyboard-interactive only, the Proxy takes only its key (a copy locked with a
// passphrase, its record without a password), and the CM's sudo asks for the password, which
// reaches it on standard input.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/dispatcher.h"
#include "core/rules.h"
#include "integration/cluster/change_support.h"
#include "integration/cluster/sim_cluster.h"
#include "integration/cluster/workflow_support.h"

namespace tesk::cluster {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class WholeChange : public SimClusterTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    SimClusterTest::SetUp();
    if (HasFatalFailure()) return;
    char dir[] = "/tmp/tesk-whole-change-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    tmp_ = dir;
  }
  void TearDown() override {
    if (mixedLogins_) {
      EXPECT_TRUE(clusterCommand({"reset"}));  // every server back to the default logins
      EXPECT_TRUE(refreshLogins());
    }
    restoreLayout();
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  // One call; the record (or any argument holding a password) goes through standard input.
  ordered_json call(const std::string& name, const std::vector<ordered_json>& args,
                    int timeoutSeconds = 120, const std::vector<std::string>& prefix = {},
                    bool answersASecret = false) {
    std::vector<std::string> words = {name};
    std::string input;
    for (const auto& a : args) {
      if (a.is_object()) {
        words.push_back("-");
        input = a.dump();
      } else {
        words.push_back(a.dump());
      }
    }
    CliOutcome r = runCli(words, input, tmp_, timeoutSeconds, prefix);
    if (!answersASecret) answers_ += r.out;
    answers_ += r.err;
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    if (r.status != 0) return {};
    return ordered_json::parse(r.out);
  }

  void allSucceeded(const ordered_json& results, size_t count, const std::string& what) {
    ASSERT_TRUE(results.is_array()) << what;
    EXPECT_EQ(results.size(), count) << what;
    for (const auto& r : results) EXPECT_EQ(r["success"], true) << what << ": " << r.dump(2);
  }

  std::string tmp_;
  std::string answers_;
  bool mixedLogins_ = false;
};

TEST_P(WholeChange, InTheConsolesOrder) {
  const std::string layout = GetParam();
  ASSERT_EQ(switchLayout(layout), "");
  // The other layout's run changed every server.
  mixedLogins_ = layout == "host";
  if (mixedLogins_) {
    ASSERT_TRUE(clusterCommand(
        {"reset", "--auth", "sbc=kbdint", "--auth", "proxy=key", "--sudo", "cm=password"}));
  } else {
    ASSERT_TRUE(clusterCommand({"reset"}));
  }
  ASSERT_TRUE(refreshLogins());
  // The Proxy's key, locked with a passphrase; its record carries the key and no password.
  const std::string passphrase = "Key'phrase #" + std::to_string(::getpid());
  if (mixedLogins_) {
    const SimServer& proxy = sim().server("proxy");
    ASSERT_EQ(proxy.auth, "key");
    ASSERT_EQ(sim().server("sbc").auth, "kbdint");
    ASSERT_EQ(sim().server("cm").sudo, "password");
    fs::copy_file(proxy.keyFile, tmp_ + "/proxy-key");
    fs::permissions(tmp_ + "/proxy-key", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(std::system(fmt::format("ssh-keygen -q -p -N {} -f {} >/dev/null",
                                      shellQuote(passphrase), tmp_ + "/proxy-key")
                              .c_str()),
              0);
  }
  const std::string decoy =
      nlohmann::json::parse(runCluster({"status"}, false).output).value("decoyIniFile", "");
  // The form's record before discovery: servers, addresses, domains; the rest empty.
  ipchange::IPChangeConfig expected = simRecord();
  ASSERT_EQ(expected.cmVersion.empty(), false);
  if (mixedLogins_) {
    expected.proxyServer.sshKeyFile = tmp_ + "/proxy-key";
    expected.proxyServer.sshKeyPassphrase = passphrase;
    expected.proxyServer.sshPassword.clear();
  }
  ipchange::IPChangeConfig cfg = expected;
  cfg.clusterName.clear();
  cfg.mysqlPassword.clear();
  cfg.cmVersion.clear();
  cfg.clusterSBCFile.clear();
  cfg.clusterProxyFile.clear();

  std::vector<std::pair<ChangedFile, std::string>> seeds;
  for (const auto& f : changedFiles(expected, decoy)) {
    seeds.emplace_back(f, readServerFile(f.server, f.path));
  }

  // Discovery fills the record, as the console does when its fields are empty.
  const ordered_json cm = ordered_json(cfg.cmServer);
  cfg.clusterName = call("GetClusterName", {cm}).get<std::string>();
  // The one answer that is a password by design.
  cfg.mysqlPassword = call("GetMySQLPassword", {cm}, 120, {}, true).get<std::string>();
  cfg.cmVersion = call("GetCMVersion", {cm}).get<std::string>();
  // Two arguments, one holding the password: the record on standard input, the name inline.
  auto files = call("ResolveClusterFiles", {cm, cfg.clusterName});
  ASSERT_TRUE(files.is_object());
  cfg.clusterSBCFile = files["sbcFile"];
  cfg.clusterProxyFile = files["proxyFile"];
  EXPECT_EQ(cfg.clusterName, expected.clusterName);
  EXPECT_EQ(cfg.mysqlPassword, expected.mysqlPassword);
  EXPECT_EQ(cfg.cmVersion, expected.cmVersion);
  EXPECT_EQ(cfg.clusterSBCFile, expected.clusterSBCFile);
  EXPECT_EQ(cfg.clusterProxyFile, expected.clusterProxyFile);
  const ordered_json record = ordered_json(cfg);

  allSucceeded(call("ExecuteAllBackups", {record}), 8, "backups");
  const auto dns = call("CheckAllDNS", {record}, 60,
                        {std::string(TESK_SOURCE_DIR) + "/tests/sim/cluster", "with-hosts"});
  for (const char* key : {"cm", "sbc", "proxy"}) {
    EXPECT_EQ(dns.value(key, ordered_json::object()).value("match", false), true)
        << key << ": " << dns.dump();
  }
  // The clock check with the servers under the keys the page uses.
  const ordered_json servers = {{"vcm", cfg.cmServer},
                                {"sbc", cfg.sbcServer},
                                {"proxy", cfg.proxyServer},
                                {"hub", cfg.hubServer}};
  const auto clock = call("CheckTimeSync", {servers});
  EXPECT_EQ(clock.value("success", false), true) << clock.dump(2);
  EXPECT_EQ(clock.value("items", ordered_json::array()).size(), 4u) << clock.dump(2);
  allSucceeded(call("StopCMServices", {record}), 2, "CM stop");
  allSucceeded(call("StopClusterServices", {record}), 9, "cluster stop");

  const std::pair<const char*, int> groups[] = {{"4.1", 7}, {"4.2", 4}, {"4.3", 2}, {"4.4", 2}};
  for (const auto& [id, n] : groups) {
    auto r = call("ExecuteConfigUpdate", {record, id});
    EXPECT_EQ(r["success"], true) << r.dump(2);
    EXPECT_EQ(r["message"], fmt::format("完成 {}/{} 个配置更新", n, n));
  }
  auto db = call("ExecuteDatabaseUpdate", {record, "4.5"});
  EXPECT_EQ(db["success"], true) << db.dump(2);
  EXPECT_EQ(db["message"], "完成 8/8 个数据库更新");

  auto sw = call("SwitchToNewIP", {record});
  allSucceeded(sw, 3, "switch");

  allSucceeded(call("RestartAllServices", {record}, 400), 8, "restart");
  allSucceeded(call("RestoreWatchdog", {record}), 4, "watchdogs");

  // The restarts of 5.7 and 5.8 run in the background and the CM's guard brings its services
  // back on its own round: validation is repeated until it passes or a minute has gone.
  ordered_json validation;
  for (int attempt = 0; attempt < 7; ++attempt) {
    validation = call("ValidateAllServers", {record});
    if (validation["success"] == true) break;
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  EXPECT_EQ(validation["success"], true) << validation.dump(2);
  EXPECT_EQ(validation["summary"], "验证完成: 4/4 台服务器通过检查");

  for (const auto& [f, seed] : seeds) {
    const std::string now = readServerFile(f.server, f.path);
    EXPECT_EQ(now, wholeAddressRewrite(seed, f.pairs)) << f.server << ":" << f.path;
  }
  const std::string nodes = call("QueryDatabaseTable", {record, "cluster_server_node"});
  expectDomainsRewritten(nodes, cfg);
  const auto& n = cfg.newIPs;
  const std::string settings = call("QueryDatabaseTable", {record, "cluster_domain_setting"});
  EXPECT_EQ(field(settings, 3, "ip"), n.cm);
  EXPECT_EQ(call("QueryDatabaseTable", {record, "server_info"}), "");

  // No password of the cluster in the day's log or in any answer.
  std::string log;
  for (const auto& e : fs::directory_iterator(tmp_)) {
    if (e.path().filename().string().starts_with("tesk-rovoruvodurodu-")) {
      std::ifstream in(e.path(), std::ios::binary);
      log.append(std::istreambuf_iterator<char>(in), {});
    }
  }
  EXPECT_NE(log.find("[配置更新]"), std::string::npos) << "the day's log was not written there";
  std::vector<std::string> secrets = {cfg.mysqlPassword, passphrase};
  for (const auto& [name, s] : sim().servers) secrets.push_back(s.password);
  if (mixedLogins_) {
    // The CM's commands said that sudo was given the password, in words.
    EXPECT_NE(log.find("(sudo password given on standard input)"), std::string::npos);
    EXPECT_NE(answers_.find("(sudo password given on standard input)"), std::string::npos);
  }
  for (const auto& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a password in the log";
    EXPECT_EQ(answers_.find(secret), std::string::npos) << "a password in an answer";
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WholeChange, ::testing::Values("host"));

}  // namespace
}  // namespace tesk::cluster
