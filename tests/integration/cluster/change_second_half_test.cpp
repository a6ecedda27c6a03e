// The second half of the IP change against the simulated cluster, through the operation
// interface: the configuration groups rewrite whole addresses only, the database group rewrites
// its rows, the table viewer answers, validation sees the cluster, 5.7 and 5.8 run together,
// and the exchange scenario is refused where it would cross-rewrite a file.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "integration/cluster/change_support.h"
#include "integration/cluster/sim_cluster.h"
#include "integration/cluster/workflow_support.h"
#include "ipchange/backup.h"
#include "ipchange/catalogue.h"
#include "ipchange/database.h"
#include "ipchange/restart.h"
#include "ipchange/version.h"
#include "support/env_guard.h"

namespace tesk::cluster {
namespace {

using nlohmann::ordered_json;

// Calls an operation by name with the record and more arguments; fails the test on a failed call.
ordered_json call(const std::string& name, const ipchange::IPChangeConfig& cfg,
                  std::vector<ordered_json> more = {}) {
  app::Dispatcher d(nullptr);
  ordered_json args = ordered_json::array({ordered_json(cfg)});
  for (auto& m : more) args.push_back(std::move(m));
  auto answer = d.Call(name, args.dump());
  EXPECT_TRUE(answer.ok) << name << ": " << answer.payload;
  return answer.ok ? ordered_json::parse(answer.payload) : ordered_json();
}

// Each call's text or error, by name.
app::Answer rawCall(const std::string& name, const ipchange::IPChangeConfig& cfg,
                    std::vector<ordered_json> more = {}) {
  app::Dispatcher d(nullptr);
  ordered_json args = ordered_json::array({ordered_json(cfg)});
  for (auto& m : more) args.push_back(std::move(m));
  return d.Call(name, args.dump());
}

// The name comes from the cluster's own status, and is "" when the status has no such key. Output
// that is not JSON throws from `parse`.
std::string decoyIni() {
  return nlohmann::json::parse(runCluster({"status"}, false).output).value("decoyIniFile", "");
}

using Seeds = std::vector<std::pair<ChangedFile, std::string>>;

// Takes the bytes of each listed file as they are now. It has to run before the first update of a
// test, since the expected result is computed from these bytes afterwards.
Seeds readSeeds(const ipchange::IPChangeConfig& cfg) {
  Seeds seeds;
  for (const auto& f : changedFiles(cfg, decoyIni())) {
    seeds.emplace_back(f, readServerFile(f.server, f.path));
  }
  return seeds;
}

class SecondHalf : public SimClusterTest {};

TEST_F(SecondHalf, ConfigurationGroupsAndDatabaseRewriteWholeAddressesOnly) {
  const auto cfg = simRecord();
  const Seeds seeds = readSeeds(cfg);
  // Without the old address in the seed, the rewrite would change nothing and the comparison
  // further down would prove nothing, so the test stops here. Entries with no pairs have nothing
  // to look for.
  for (const auto& [f, seed] : seeds) {
    for (const auto& [from, to] : f.pairs) {
      // The seed holds what could go wrong: the whole address and a longer one beginning with it.
      ASSERT_NE(seed.find(from), std::string::npos) << f.server << ":" << f.path;
    }
  }
  // Read before the update for contrast: the table has at least four rows now and must list
  // nothing once 4.5 has run.
  const auto tablesBefore = call("QueryDatabaseTable", cfg, {"server_info"});
  ASSERT_TRUE(tablesBefore.is_string());
  EXPECT_EQ(field(tablesBefore.get<std::string>(), 1, "hostname"), "cm");
  EXPECT_NE(tablesBefore.get<std::string>().find("*************************** 4. row"),
            std::string::npos);

  // Each group with the number of updates it must report. They add up to 15, the number of results
  // that UpdateAllConfigs gives in the Exchange test.
  const std::pair<const char*, int> groups[] = {{"4.1", 7}, {"4.2", 4}, {"4.3", 2}, {"4.4", 2}};
  for (const auto& [id, n] : groups) {
    auto r = call("ExecuteConfigUpdate", cfg, {id});
    EXPECT_EQ(r["success"], true) << r.dump(2);
    EXPECT_EQ(r["message"], fmt::format("完成 {}/{} 个配置更新", n, n));
  }
  // The expected text comes from the model in change_support.cpp, not from the tool. With no pairs
  // the model returns the seed itself, so those files must be unchanged to the byte.
  for (const auto& [f, seed] : seeds) {
    const std::string now = readServerFile(f.server, f.path);
    EXPECT_EQ(now, wholeAddressRewrite(seed, f.pairs)) << f.server << ":" << f.path;
    // The search in the seeds above is also satisfied by a longer address that begins with the old
    // one. This check makes sure that a whole address was there and was replaced.
    if (!f.pairs.empty()) {
      EXPECT_NE(now, seed) << f.server << ":" << f.path;
    }
    for (const auto& [from, to] : f.pairs) {
      // What stood beside the old address is still there.
      if (seed.find(from + "5") != std::string::npos) {
        EXPECT_NE(now.find(from + "5"), std::string::npos) << f.path;
      }
    }
  }
  // The viewer reads the rewritten file, the Hub's through the SBC.
  auto viewed = call("GetConfigFile", cfg, {"Proxy", "/home/env/config.ini"});
  EXPECT_EQ(viewed, readServerFile("proxy", "/home/env/config.ini"));
  // No substitution reaches the Hub's file, so the old SBC address must still be in it after all
  // four groups.
  auto hubViewed = call("GetConfigFile", cfg, {"Hub", "/home/env/config.ini"});
  EXPECT_NE(hubViewed.get<std::string>().find(cfg.oldIPs.sbc), std::string::npos);

  auto db = call("ExecuteDatabaseUpdate", cfg, {"4.5"});
  EXPECT_EQ(db["success"], true) << db.dump(2);
  EXPECT_EQ(db["message"], "完成 8/8 个数据库更新");
  EXPECT_EQ(db["command"], "批量数据库更新 (8 个 SQL)");

  const std::string nodes = call("QueryDatabaseTable", cfg, {"cluster_server_node"});
  expectDomainsRewritten(nodes, cfg);
  const auto& o = cfg.oldIPs;
  const auto& n = cfg.newIPs;
  EXPECT_EQ(field(nodes, 4, "domains"), fmt::format("{},{}", cfg.domains.cm, o.cm));  // untouched
  const std::string clusters = call("QueryDatabaseTable", cfg, {"cluster"});
  // Row 2 holds the old SBC address with a 5 after it. A statement that matched on the beginning
  // of the value would change that row too.
  EXPECT_EQ(field(clusters, 1, "public_ip"), n.sbc);
  EXPECT_EQ(field(clusters, 2, "public_ip"), o.sbc + "5");
  const std::string settings = call("QueryDatabaseTable", cfg, {"cluster_domain_setting"});
  EXPECT_EQ(field(settings, 1, "ip"), n.sbc);
  EXPECT_EQ(field(settings, 2, "ip"), n.proxy);
  EXPECT_EQ(field(settings, 3, "ip"), n.cm);
  EXPECT_EQ(field(settings, 4, "ip"), o.sbc + "5");
  // An empty table is a successful call with empty text, not an error.
  EXPECT_EQ(call("QueryDatabaseTable", cfg, {"server_info"}), "");
}

TEST_F(SecondHalf, TableViewerRefusesOtherTablesAndRowsSayingError) {
  auto cfg = simRecord();
  std::atomic<int> opened = 0;
  // Counts the connections asked for, to show that a bad table name is refused before any server
  // is contacted.
  ssh::ExecutorFactory counting = [&](const ssh::ServerConfig& s) {
    ++opened;
    return ssh::NewExecutor(s);
  };
  // The second name begins with a permitted table, so a check of the beginning alone would let it
  // through. Each error must repeat the name it refuses.
  for (const char* table : {"mysql.user", "cluster;DROP TABLE cluster", "users"}) {
    auto r = ipchange::QueryDatabaseTable(cfg, table, counting);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(table), std::string::npos);
  }
  EXPECT_EQ(opened, 0);
  // `cluster` is accepted but `vl_dm.cluster` is not: the name must be given without its database.
  auto refused = rawCall("QueryDatabaseTable", cfg, {"vl_dm.cluster"});
  EXPECT_FALSE(refused.ok);

  auto cm = connect("cm");
  ASSERT_TRUE(cm.has_value()) << cm.error().text();
  // Puts the word "error" into the data of a row. The UPDATE itself succeeds.
  auto set = runMysql(**cm, ipchange::IsDockerDeployment(cfg.cmVersion),
                      "UPDATE vl_dm.cluster SET status='error' WHERE id=2;", cfg.mysqlPassword);
  ASSERT_TRUE(set.has_value()) << set.error().text();
  // The SELECT has nothing wrong with it, yet a listing that contains the word is answered as a
  // failure. The payload still carries the row, so the operator can see where the word came from.
  auto r = rawCall("QueryDatabaseTable", cfg, {"cluster"});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.payload.starts_with("SQL 执行错误: ")) << r.payload;
  EXPECT_NE(r.payload.find("status: error"), std::string::npos) << r.payload;
}

class Validation : public SimClusterTest {};

TEST_F(Validation, PassesOnAHealthyClusterAndNamesTheStoppedService) {
  const auto cfg = simRecord();
  auto all = call("ValidateAllServers", cfg);
  EXPECT_EQ(all["success"], true) << all.dump(2);
  EXPECT_EQ(all["summary"], "验证完成: 4/4 台服务器通过检查");
  EXPECT_EQ(all["servers"]["CM"]["summary"], "CM 验证完成: 9/9 项通过");
  EXPECT_EQ(all["servers"]["Hub"]["summary"], "Hub 验证完成: 5/5 项通过");

  // The watchdog is disabled before the stop, so that it cannot bring the process back before
  // validation looks for it.
  ASSERT_TRUE(clusterCommand({"exec", "proxy", "watchdog.sh", "disable"}));
  ASSERT_TRUE(clusterCommand({"service", "proxy", "stop", "ndb_mgmd"}));
  auto after = call("ValidateAllServers", cfg);
  EXPECT_EQ(after["success"], false);
  EXPECT_EQ(after["summary"], "验证完成: 3/4 台服务器通过检查");
  // A stopped service counts against its own server only: the total falls from 4/4 to 3/4 and the
  // other three still pass.
  for (const char* key : {"CM", "SBC", "Hub"}) EXPECT_EQ(after["servers"][key]["success"], true);
  const auto& proxy = after["servers"]["Proxy"];
  EXPECT_EQ(proxy["summary"], "Proxy 验证完成: 7/8 项通过");
  // Every other item must pass, so the 7/8 is due to this one process and not to a side effect of
  // stopping it.
  for (const auto& item : proxy["items"]) {
    const bool stopped = item["name"] == "NDB MGMD";
    EXPECT_EQ(item["success"], !stopped) << item.dump();
    if (stopped) {
      EXPECT_EQ(item["messageKey"], "processNotRunning");
      EXPECT_EQ(item["message"], "进程 ndb_mgmd 未运行");
    }
  }
}

// Validation checks processes and ports, not what each step did: its pass completes the change
// only when every step is done or was passed over by the operator's recorded choice. A step that
// failed and was gone past leaves the change unfinished and still offered.
TEST_F(Validation, APassAfterAFailedStepGonePastLeavesTheChangeUnfinished) {
  ASSERT_TRUE(clusterCommand({"reset"}));  // every service running
  const auto cfg = simRecord();
  char tmpl[] = "/tmp/tesk-completion-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  testing::EnvGuard data("TESK_DATA_DIR", dir.string());
  app::Dispatcher d(nullptr);
  auto callD = [&](const std::string& name, ordered_json args) {
    app::Answer a = d.Call(name, args.dump());
    EXPECT_TRUE(a.ok) << name << ": " << a.payload;
    return a.ok ? ordered_json::parse(a.payload) : ordered_json();
  };
  const std::string id = callD("BeginChange", ordered_json::array({cfg}))["id"];
  ASSERT_FALSE(id.empty());
  for (const auto& item : ipchange::changePlan().items) {
    if (item.operation.empty() || item.id == "1.2" || item.completes) continue;
    callD("SkipStep", ordered_json::array({item.id}));
  }
  // 1.2 copies the CM's config.ini: gone for a moment, the backup fails.
  const std::string target = ipchange::backupCopies(cfg, "1.2", "0")[0].target;
  ASSERT_TRUE(runOn("cm", fmt::format("sudo mv {0} {0}.away", target)));
  EXPECT_EQ(callD("ExecuteBackupStep", ordered_json::array({cfg, "1.2"}))["success"], false);
  ASSERT_TRUE(runOn("cm", fmt::format("sudo mv {0}.away {0}", target)));

  EXPECT_EQ(callD("ValidateAllServers", ordered_json::array({cfg}))["success"], true);
  ordered_json view = callD("ReadChange", ordered_json::array({id}));
  EXPECT_EQ(view["state"], "unfinished") << view.dump(2);
  EXPECT_EQ(view["notDone"], ordered_json::array({"1.2"}));
  bool offered = false;
  for (const auto& c : callD("UnfinishedChanges", ordered_json::array()))
    offered = offered || c["id"] == id;
  EXPECT_TRUE(offered) << "the change is no longer offered";

  // Passed over by choice, the step no longer keeps the next pass from completing the change.
  callD("SkipStep", ordered_json::array({"1.2"}));
  EXPECT_EQ(callD("ValidateAllServers", ordered_json::array({cfg}))["success"], true);
  view = callD("ReadChange", ordered_json::array({id}));
  EXPECT_EQ(view["state"], "completed") << view.dump(2);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

class Restart : public SimClusterTest {};

TEST_F(Restart, ClusterRestartsOfSbcAndProxyRunTogether) {
  const auto cfg = simRecord();
  std::mutex mu;
  int open = 0;
  int mostOpen = 0;
  struct Counted : ssh::Executor {
    std::unique_ptr<ssh::Executor> inner;
    std::function<void()> onClose;
    Status Close() override {
      onClose();
      return inner->Close();
    }
    Result<std::string> Execute(const std::string& c) override { return inner->Execute(c); }
    Result<std::string> ExecuteWithTimeout(const std::string& c,
                                           std::chrono::nanoseconds t) override {
      return inner->ExecuteWithTimeout(c, t);
    }
    Result<std::string> ExecuteWith(const std::string& c, const ssh::CommandOptions& o) override {
      return inner->ExecuteWith(c, o);
    }
    Result<std::map<std::string, std::string>> GetHostInfo() override {
      return inner->GetHostInfo();
    }
    Status Test() override { return inner->Test(); }
  };
  ssh::ExecutorFactory counting =
      [&](const ssh::ServerConfig& s) -> Result<std::unique_ptr<ssh::Executor>> {
    auto e = ssh::NewExecutor(s);
    if (!e) return e;
    {
      std::lock_guard lk(mu);
      mostOpen = std::max(mostOpen, ++open);
    }
    auto c = std::make_unique<Counted>();
    c->inner = std::move(*e);
    c->onClose = [&] {
      std::lock_guard lk(mu);
      --open;
    };
    return c;
  };
  ipchange::StepResult r7, r8;
  std::thread t7([&] { r7 = ipchange::ExecuteRestartStep(cfg, "5.7", counting); });
  std::thread t8([&] { r8 = ipchange::ExecuteRestartStep(cfg, "5.8", counting); });
  t7.join();
  t8.join();
  EXPECT_EQ(mostOpen, 2);  // each with its own connection, both open at once
  for (const auto* r : {&r7, &r8}) {
    EXPECT_TRUE(r->success) << r->error;
    EXPECT_EQ(r->message, "重启完成");
    EXPECT_EQ(r->error, "");
  }
  EXPECT_NE(r7.command.find("nohup flock -n -o /var/run/tesk-ipchange/restart-5.7.lock bash -c "
                            "\"/home/env/stop_cluster.sh && /home/env/start_cluster.sh\" > "
                            "/tmp/sbc_restart.log 2>&1 &"),
            std::string::npos)
      << r7.command;
  EXPECT_NE(r8.command.find("> /tmp/proxy_restart.log 2>&1 &"), std::string::npos) << r8.command;
  // The background runs wrote their logs on their own servers.
  EXPECT_TRUE(clusterCommand({"exec", "sbc", "test", "-e", "/tmp/sbc_restart.log"}));
  EXPECT_TRUE(clusterCommand({"exec", "proxy", "test", "-e", "/tmp/proxy_restart.log"}));
  EXPECT_FALSE(clusterCommand({"exec", "sbc", "test", "-e", "/tmp/proxy_restart.log"}));
}

// A background restart that a killed run started may still be at work: while it holds its lock
// the step starts no second one and says so; once it is over the step starts, and the earlier
// run's log is kept beside the new one.
TEST_F(Restart, ARestartStillRunningIsNotStartedTwiceAndBothLogsStay) {
  const auto cfg = simRecord();
  ASSERT_TRUE(runOn("sbc", "sudo rm -f /tmp/sbc_restart.log /tmp/sbc_restart.log.*"));
  ASSERT_TRUE(runOn("sbc", "sudo sh -c 'echo earlier run > /tmp/sbc_restart.log'"));
  // The earlier run: something holding the step's lock for a while.
  ASSERT_TRUE(runOn("sbc",
                    "sudo sh -c 'mkdir -p -m 0700 /var/run/tesk-ipchange && nohup flock "
                    "/var/run/tesk-ipchange/restart-5.7.lock sleep 20 >/dev/null 2>&1 &'"));
  const auto noPause = [](std::chrono::seconds) {};
  auto busy = ipchange::ExecuteRestartStep(cfg, "5.7", ssh::NewExecutor, noPause);
  EXPECT_TRUE(busy.warning) << busy.error;
  EXPECT_NE(busy.error.find("still running"), std::string::npos) << busy.error;
  auto log = runOn("sbc", "sudo cat /tmp/sbc_restart.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "earlier run\n") << "a second run was started";

  // Over once the earlier run is; and the services 5.7 started before hold no lock of it.
  ASSERT_TRUE(
      runOn("sbc", "sudo sh -c 'timeout 60 flock /var/run/tesk-ipchange/restart-5.7.lock true'"));
  auto r = ipchange::ExecuteRestartStep(cfg, "5.7", ssh::NewExecutor, noPause);
  EXPECT_TRUE(r.success && !r.warning) << r.error;
  auto kept = runOn("sbc", "sudo sh -c 'cat /tmp/sbc_restart.log.*'");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, "earlier run\n");
}

class Exchange : public SimClusterTest {
 public:
  static void SetUpTestSuite() {
    SimClusterTest::SetUpTestSuite();
    // Switches the addresses once for the whole suite. A failure is kept in `failure_`, and SetUp
    // then fails each test before its body runs.
    auto r = clusterCommand({"scenario", "exchange"});
    if (!r) failure_ = r.message();
  }
  // Puts the ordinary addresses back for the suites that run later against the same cluster.
  static void TearDownTestSuite() { EXPECT_TRUE(clusterCommand({"scenario", "normal"})); }

 protected:
  void SetUp() override {
    SimClusterTest::SetUp();
    ASSERT_EQ(failure_, "");
  }
  static inline std::string failure_;
};

TEST_F(Exchange, CrossedFilesAreRefusedUntouchedAndTheRestIsRewritten) {
  const auto cfg = simRecord();
  // The two servers swap addresses. Replacing pair by pair would then go wrong in a file that
  // holds both: with old Proxy P and old SBC S, "P S" becomes "S S" after the first pair and "P P"
  // after the second.
  ASSERT_EQ(cfg.oldIPs.sbc, cfg.newIPs.proxy);
  ASSERT_EQ(cfg.oldIPs.proxy, cfg.newIPs.sbc);
  const Seeds seeds = readSeeds(cfg);

  auto all = call("UpdateAllConfigs", cfg);
  // All 15 steps answer, so a refused step does not stop those after it.
  ASSERT_EQ(all.size(), 15u);
  for (const auto& r : all) {
    const std::string id = r["stepId"];
    const bool crossed = id == "4.2.3" || id == "4.2.4" || id == "4.4.1" || id == "4.4.2";
    EXPECT_EQ(r["success"], !crossed) << r.dump(2);
    if (crossed) {
      const std::string error = r["error"];
      EXPECT_NE(error.find(cfg.oldIPs.sbc), std::string::npos) << error;
      EXPECT_NE(error.find(cfg.oldIPs.proxy), std::string::npos) << error;
      // An empty command shows that the step reports nothing as run.
      EXPECT_EQ(r["command"], "");
    }
  }
  for (const auto& [f, seed] : seeds) {
    const std::string now = readServerFile(f.server, f.path);
    const bool crossed = f.pairs.size() == 2;  // the Proxy's two files
    EXPECT_EQ(now, crossed ? seed : wholeAddressRewrite(seed, f.pairs)) << f.server << f.path;
  }
  // Each domains row takes one substitution only, so the database is rewritten correctly.
  auto db = call("ExecuteDatabaseUpdate", cfg, {"4.5"});
  EXPECT_EQ(db["success"], true) << db.dump(2);
  const std::string nodes = call("QueryDatabaseTable", cfg, {"cluster_server_node"});
  // Here the new address in row 1 is the old one of the Proxy, so a statement reaching beyond its
  // own row would show up as a wrong value.
  expectDomainsRewritten(nodes, cfg);
}

}  // namespace
}  // namespace tesk::cluster
