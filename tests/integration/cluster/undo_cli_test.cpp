// `tesk-ipchange preview` and `tesk-ipchange restore` against the simulated cluster, as an
// operator runs them: the settings file as the page exports it (no password), the passwords as
// one JSON object on standard input, the journals in a folder of the test's own. The backups
// are made through the dispatcher with a change held, as the window makes them, so the copies
// reach the restore through the journal only.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/log.h"
#include "core/rules.h"
#include "core/timefmt.h"
#include "integration/cluster/change_cli.h"
#include "integration/cluster/change_support.h"
#include "integration/cluster/sim_cluster.h"
#include "integration/cluster/workflow_support.h"
#include "integration/support/program_run.h"
#include "ipchange/catalogue.h"
#include "ipchange/config_update.h"
#include "ipchange/database.h"
#include "ipchange/version.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "workflow/journal.h"

namespace tesk::cluster {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::programPath;
using testing::slurp;

fs::path dayLog() {
  const char* t = std::getenv("TMPDIR");
  fs::path dir = t && *t ? fs::path(t) : fs::temp_directory_path();
  return dir / logFileName(localDate(std::chrono::system_clock::now()));
}

std::string decoyIni() {
  return nlohmann::json::parse(runCluster({"status"}, false).output).value("decoyIniFile", "");
}

class UndoCli : public SimClusterTest {
 public:
  static void TearDownTestSuite() { EXPECT_TRUE(clusterCommand({"reset"})); }

 protected:
  void SetUp() override {
    SimClusterTest::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/tesk-undo-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    hosts_ = simHostsText();
    ASSERT_FALSE(hosts_.empty());
    dataDir_.set(dir_ / "data");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The program with `args`, the settings exported without passwords, the passwords on
  // standard input.
  CommandOutcome run(const ipchange::IPChangeConfig& cfg, const std::string& args) {
    ordered_json settings = cfg;
    for (const char* s : {"cmServer", "sbcServer", "proxyServer", "hubServer"}) {
      settings[s]["sshPassword"] = "";
    }
    settings["mysqlPassword"] = "";
    if (settings["hubServer"].contains("jumpHost") &&
        settings["hubServer"]["jumpHost"].is_object()) {
      settings["hubServer"]["jumpHost"]["sshPassword"] = "";
    }
    const fs::path file = dir_ / "settings.json";
    std::ofstream(file) << settings.dump();
    const fs::path pw = dir_ / "pw.json";
    std::ofstream(pw) << ordered_json{{"cm", sim().server("cm").password},
                                      {"sbc", sim().server("sbc").password},
                                      {"proxy", sim().server("proxy").password},
                                      {"hub", sim().server("hub").password}}
                             .dump();
    ::chmod(pw.c_str(), 0600);
    const std::string line =
        fmt::format("TESK_DATA_DIR={} {} {} --accept-new-host-keys --passwords - {} < {} 2>&1",
                    shellQuote((dir_ / "data").string()), shellQuote(programPath().string()), args,
                    shellQuote(file.string()), shellQuote(pw.string()));
    auto r = shellWithIsolatedResolver(hosts_, line);
    fs::remove(pw);
    return r;
  }

  fs::path dir_;
  std::string hosts_;
  testing::EnvGuard dataDir_{"TESK_DATA_DIR"};  // where the dispatcher keeps the journals
};

TEST_F(UndoCli, PreviewShowsTheEditsAndRestorePutsEverythingBack) {
  ASSERT_TRUE(fs::exists(programPath())) << programPath();
  const auto cfg = simRecord();
  const auto logBefore = fs::exists(dayLog()) ? fs::file_size(dayLog()) : 0;
  const auto files = changedFiles(cfg, decoyIni());
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(readServerFile(f.server, f.path));
  const std::string rowsBefore = databaseTables(cfg);

  // The preview names each rewritten line and row, and writes nothing.
  auto preview = run(cfg, "preview");
  EXPECT_EQ(preview.exitCode, 0) << preview.output;
  EXPECT_NE(preview.output.find(fmt::format("+cluster_public_ip={}", cfg.newIPs.sbc)),
            std::string::npos)
      << preview.output;
  EXPECT_NE(preview.output.find(fmt::format("public_ip: {} -> {}", cfg.oldIPs.sbc, cfg.newIPs.sbc)),
            std::string::npos)
      << preview.output;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(readServerFile(files[i].server, files[i].path), before[i]) << files[i].path;
  }
  EXPECT_EQ(databaseTables(cfg), rowsBefore);

  // Phase 1 and then phase 4 as the window runs them, a change held.
  std::string change;
  {
    app::Dispatcher d(nullptr, 2, "window");
    const ordered_json r = cfg;
    auto begun = d.Call("BeginChange", ordered_json::array({r}).dump());
    ASSERT_TRUE(begun.ok) << begun.payload;
    change = ordered_json::parse(begun.payload)["id"];
    for (int i = 1; i <= 8; ++i) {
      auto b = d.Call("ExecuteBackupStep", ordered_json::array({r, fmt::format("1.{}", i)}).dump());
      ASSERT_TRUE(b.ok && ordered_json::parse(b.payload)["success"] == true) << b.payload;
    }
    for (const char* g : {"4.1", "4.2", "4.3", "4.4", "4.5"}) {
      auto u =
          d.Call(std::string_view(g) == "4.5" ? "ExecuteDatabaseUpdate" : "ExecuteConfigUpdate",
                 ordered_json::array({r, g}).dump());
      EXPECT_TRUE(u.ok && ordered_json::parse(u.payload)["success"] == true) << g << u.payload;
    }
    ASSERT_TRUE(d.Call("LeaveChange", "[]").ok);
  }
  ASSERT_NE(databaseTables(cfg), rowsBefore);

  // A stamp no change recorded restores nothing.
  auto none = run(cfg, "restore --yes --stamp 20000101000000");
  EXPECT_EQ(none.exitCode, 1) << none.output;

  auto restored = run(cfg, "restore --yes");
  EXPECT_EQ(restored.exitCode, 0) << restored.output;
  EXPECT_NE(restored.output.find("Every copy was put back."), std::string::npos) << restored.output;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(readServerFile(files[i].server, files[i].path), before[i]) << files[i].path;
  }
  EXPECT_EQ(databaseTables(cfg), rowsBefore);

  // Each restore is a step of the change in its journal.
  auto journal = workflow::readJournal(*workflow::journalPath(dir_ / "data" / "journals", change),
                                       ipchange::changePlan());
  ASSERT_TRUE(journal) << journal.error().text();
  int restores = 0;
  for (const auto& item : journal->runs) {
    if (!item.id.starts_with("R1.")) continue;
    ++restores;
    EXPECT_EQ(item.state, workflow::ItemState::Success) << item.id << ": " << item.error;
  }
  EXPECT_EQ(restores, 8);
  // What they put back takes phase 4's work away: the change reads those steps as undone, to be
  // run again, and the rest as they ended.
  for (const auto& item : journal->latest()) {
    if (item.phase != 4 || item.id.starts_with("R")) continue;
    EXPECT_EQ(item.state, workflow::ItemState::Undone) << item.id;
  }
  for (const auto& item : journal->latest()) {
    if (item.id.starts_with("1.")) {
      EXPECT_EQ(item.state, workflow::ItemState::Success) << item.id;
    }
  }

  // Once the change has completed, a restore holds the cluster's lock itself: refused, with
  // nothing put back, while another program drives the cluster; with a stamp, it uses that
  // change's copies.
  const fs::path folder = dir_ / "data" / "journals";
  {
    auto j = workflow::ChangeJournal::resume(folder, change, "test");
    ASSERT_TRUE(j) << j.error().text();
    ASSERT_TRUE((*j)->close(workflow::ChangeState::Completed));
  }
  const auto copies = workflow::recordedCopies(*journal);
  ASSERT_FALSE(copies.empty());
  const std::string stamp = copies[0].copy.substr(copies[0].copy.find_last_of('_') + 1, 14);
  {
    auto other = workflow::ChangeJournal::begin(folder, ipchange::clusterOf(cfg),
                                                ipchange::recordWithoutSecrets(cfg), "run");
    ASSERT_TRUE(other) << other.error().text();
    auto refused = run(cfg, "restore --yes --stamp " + stamp);
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("being changed by run"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("R1."), std::string::npos) << refused.output;
    ASSERT_TRUE((*other)->close(workflow::ChangeState::Discarded));
  }
  auto again = run(cfg, "restore --yes --stamp " + stamp);
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_NE(again.output.find(fmt::format("copies of change {}", change)), std::string::npos)
      << again.output;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(readServerFile(files[i].server, files[i].path), before[i]) << files[i].path;
  }
  EXPECT_EQ(databaseTables(cfg), rowsBefore);

  std::string written;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "data")) {
    if (e.is_regular_file()) written += slurp(e.path());
  }
  EXPECT_TRUE(holdsNoPassword("the journals", written));
  EXPECT_TRUE(
      holdsNoPassword("the program's output", preview.output + restored.output + again.output));
  EXPECT_TRUE(holdsNoPassword("the day's log", slurp(dayLog()).substr(logBefore)));
}

}  // namespace
}  // namespace tesk::cluster
