// The whole change without a window, `tesk-ipchange run`, on the simulated cluster in the
// container layout: the program is killed with SIGKILL in the middle of phase 4, `run --resume`
// finishes the change from the journal, and the end state is a clean run's: every file holds the
// new addresses exactly where the old ones stood, the rows are rewritten, validation passed and its
// report is written. The journal tells the interrupted step as such, and neither it nor anything
// else the runs left holds a password.
// The run is also the one with mixed logins, as operators' servers have them: the SBC takes
// passwords through keyboard-interactive only, the Proxy takes only its key (a copy locked with a
// passphrase, its record without a password), and the CM's sudo asks for the password, which
// reaches it on standard input.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/rules.h"
#include "integration/cluster/change_cli.h"
#include "integration/cluster/change_support.h"
#include "integration/cluster/sim_cluster.h"
#include "integration/cluster/workflow_support.h"
#include "integration/support/program_run.h"
#include "ipchange/catalogue.h"
#include "support/files.h"
#include "workflow/journal.h"

namespace tesk::cluster {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::slurp;

class RunChange : public SimClusterTest {
 protected:
  void SetUp() override {
    SimClusterTest::SetUp();
    if (HasFatalFailure()) return;
    char dir[] = "/tmp/tesk-run-change-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    tmp_ = dir;
  }
  void TearDown() override {
    EXPECT_TRUE(clusterCommand({"reset"}));  // every server back to the default logins
    EXPECT_TRUE(refreshLogins());
    restoreLayout();
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  void writeInputs(const ipchange::IPChangeConfig& cfg) { writeChangeInputs(cfg, tmp_); }
  std::vector<std::string> env() const { return changeEnv(tmp_); }

  // How many times each journal shows `marker`.
  std::map<fs::path, int> countIn(const std::string& marker) const {
    std::map<fs::path, int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(journalsOf(tmp_), ec)) {
      if (e.path().extension() != ".journal") continue;
      const std::string text = slurp(e.path());
      int& n = out[e.path()];
      for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
        ++n;
    }
    return out;
  }

  // Starts `run` (with `args` before the settings) and kills it with SIGKILL once a journal
  // shows `item` started once more than it did before.
  void runAndKillAt(const std::string& item, const std::vector<std::string>& args = {}) {
    const std::string marker = fmt::format(R"("event":"start","item":"{}")", item);
    const std::map<fs::path, int> before = countIn(marker);
    std::vector<std::string> words = {
        "run", "--yes", "--json", "--passwords", "-", "--report", (tmp_ / "report.txt").string()};
    for (const auto& a : args) words.push_back(a);
    words.push_back((tmp_ / "settings.json").string());
    SpawnedRun run(words, tmp_, "killed");
    ASSERT_TRUE(run.started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (const auto& [path, n] : countIn(marker)) {
        auto was = before.find(path);
        seen = seen || n > (was == before.end() ? 0 : was->second);
      }
      if (run.ended()) {
        ADD_FAILURE() << "run ended before " << item << ": " << slurp(tmp_ / "killed.err");
        return;
      }
    }
    run.kill();
    ASSERT_TRUE(seen) << "the journal never showed " << item << "\n" << slurp(tmp_ / "killed.err");
    ASSERT_TRUE(WIFSIGNALED(run.status()));
  }

  fs::path tmp_;
};

TEST_F(RunChange, KilledInPhaseFourThenResumedEndsAsACleanRun) {
  ASSERT_EQ(switchLayout("container"), "");
  ASSERT_TRUE(clusterCommand(
      {"reset", "--auth", "sbc=kbdint", "--auth", "proxy=key", "--sudo", "cm=password"}));
  ASSERT_TRUE(refreshLogins());
  const SimServer& proxy = sim().server("proxy");
  ASSERT_EQ(proxy.auth, "key");
  ASSERT_EQ(sim().server("sbc").auth, "kbdint");
  ASSERT_EQ(sim().server("cm").sudo, "password");
  // The Proxy's key, locked with a passphrase; its record carries the key and no password.
  const std::string passphrase = "Key'phrase #" + std::to_string(::getpid());
  fs::copy_file(proxy.keyFile, tmp_ / "proxy-key");
  fs::permissions(tmp_ / "proxy-key", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(std::system(fmt::format("ssh-keygen -q -p -N {} -f {} >/dev/null",
                                    shellQuote(passphrase), (tmp_ / "proxy-key").string())
                            .c_str()),
            0);
  const std::string decoy =
      json::parse(runCluster({"status"}, false).output).value("decoyIniFile", "");
  ipchange::IPChangeConfig cfg = simRecord();
  cfg.proxyServer.sshKeyFile = (tmp_ / "proxy-key").string();
  cfg.proxyServer.sshKeyPassphrase = passphrase;
  cfg.proxyServer.sshPassword.clear();
  std::vector<std::pair<ChangedFile, std::string>> seeds;
  for (const auto& f : changedFiles(cfg, decoy))
    seeds.emplace_back(f, readServerFile(f.server, f.path));
  writeInputs(cfg);

  runAndKillAt("4.2");
  if (HasFatalFailure()) return;

  // --yes trusted the servers' keys met for the first time (a fresh store) before any login,
  // and said so in what it printed and in the journal: the rule, and each key.
  EXPECT_NE(slurp(tmp_ / "killed.err").find("are trusted and recorded (--yes)"), std::string::npos)
      << slurp(tmp_ / "killed.err");
  {
    const auto rules = countIn(R"("event":"hostKeys")");
    const auto keys = countIn(R"("event":"hostKey")");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules.begin()->second, 1);
    // The CM, the SBC (also the Hub's jump host), the Proxy and the Hub.
    EXPECT_EQ(keys.begin()->second, 4);
    EXPECT_EQ(countIn(R"("firstUse":"accept-new","by":"--yes")").begin()->second, 1);
  }

  // The journal: one unfinished change, stopped in 4.2, which reads as interrupted.
  testing::ProgramRun list =
      testing::runProgram({"run", "--list", "--json"}, "", env(), std::chrono::seconds(30));
  ASSERT_EQ(list.status, 0) << list.err;
  const json changes = json::parse(list.out);
  ASSERT_EQ(changes.size(), 1u) << list.out;
  EXPECT_EQ(changes[0]["state"], "unfinished");
  EXPECT_EQ(changes[0]["stoppedAt"], "4.2");
  EXPECT_EQ(changes[0]["stoppedState"], "interrupted");
  EXPECT_TRUE(changes[0]["heldBy"].is_null()) << "a killed program still holds the cluster";
  const std::string id = changes[0]["id"];

  testing::ProgramRun resumed = testing::runProgram(
      {"run", "--resume", "--yes", "--passwords", "-", "--report", (tmp_ / "report.txt").string()},
      slurp(tmp_ / "passwords.json"), env(), std::chrono::seconds(600), withHosts());
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("going on from 4.2"), std::string::npos) << resumed.out;
  EXPECT_NE(resumed.out.find(fmt::format("Change {} completed.", id)), std::string::npos);
  // The groups of phase 4 name their counts: 4.1 before the kill, 4.2 again and the rest after.
  EXPECT_NE(slurp(tmp_ / "killed.out").find("完成 7/7 个配置更新"), std::string::npos);
  for (const char* done : {"完成 4/4 个配置更新", "完成 2/2 个配置更新", "完成 8/8 个数据库更新"})
    EXPECT_NE(resumed.out.find(done), std::string::npos) << done << "\n" << resumed.out;

  // The end state of a clean run.
  for (const auto& [f, seed] : seeds) {
    EXPECT_EQ(readServerFile(f.server, f.path), wholeAddressRewrite(seed, f.pairs))
        << f.server << ":" << f.path;
  }
  const ordered_json record = cfg;
  auto query = [&](const char* table) {
    testing::ProgramRun r = runCli({"QueryDatabaseTable", "-", ordered_json(table).dump()},
                                   record.dump(), tmp_.string(), 60);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out).get<std::string>() : std::string();
  };
  expectDomainsRewritten(query("cluster_server_node"), cfg);
  EXPECT_EQ(field(query("cluster_domain_setting"), 3, "ip"), cfg.newIPs.cm);
  EXPECT_EQ(query("server_info"), "");
  const std::string report = slurp(tmp_ / "report.txt");
  EXPECT_NE(report.find("Overall Result: ✅ Passed"), std::string::npos) << report;

  // The record of the change: completed, 4.2 once interrupted and then done.
  testing::ProgramRun rec =
      testing::runProgram({"run", "--record", id, "--json"}, "", env(), std::chrono::seconds(30));
  ASSERT_EQ(rec.status, 0) << rec.err;
  const json record42 = json::parse(rec.out);
  EXPECT_EQ(record42["state"], "completed");
  EXPECT_EQ(record42["validation"], "success");
  std::vector<std::string> states42;
  for (const auto& s : record42["steps"]) {
    if (s["item"] == "4.2") states42.push_back(s["state"]);
  }
  EXPECT_EQ(states42, (std::vector<std::string>{"interrupted", "success"}));

  // Nothing either run left holds a password: journal, lock, logs, report, what they printed.
  std::string everything = slurp(tmp_ / "killed.out") + slurp(tmp_ / "killed.err") + resumed.out +
                           resumed.err + list.out + rec.out;
  for (const auto& e : fs::recursive_directory_iterator(tmp_)) {
    if (e.is_regular_file() && e.path().filename() != "passwords.json")
      everything += slurp(e.path());
  }
  EXPECT_NE(everything.find("\"event\":\"begin\""), std::string::npos) << "no journal was read";
  EXPECT_TRUE(holdsNoPassword("what the runs left", everything));
  EXPECT_EQ(everything.find(passphrase), std::string::npos) << "the key's passphrase was written";
  // The CM's commands said in words that sudo was given the password, in the day's log and in
  // what the run printed.
  std::string log;
  for (const auto& e : fs::directory_iterator(tmp_)) {
    if (e.path().filename().string().starts_with("tesk-rovoruvodurodu-")) log += slurp(e.path());
  }
  EXPECT_NE(log.find("[配置更新]"), std::string::npos) << "the day's log was not written there";
  EXPECT_NE(log.find("(sudo password given on standard input)"), std::string::npos);
  EXPECT_NE(
      (slurp(tmp_ / "killed.out") + resumed.out).find("(sudo password given on standard input)"),
      std::string::npos);
}

// The runs' journal, read with the change's plan.
workflow::Journal journalOf(const fs::path& data, const std::string& id) {
  auto j =
      workflow::readJournal(*workflow::journalPath(data / "journals", id), ipchange::changePlan());
  EXPECT_TRUE(j) << (j ? "" : j.error().text());
  return j ? *j : workflow::Journal{};
}

int runsOf(const workflow::Journal& j, std::string_view id) {
  return static_cast<int>(
      std::count_if(j.runs.begin(), j.runs.end(), [&](const auto& r) { return r.id == id; }));
}

// A change begun further on and stopped there goes on from where it stopped, never back over the
// steps it began after: no new copies, no second stop of the services.
TEST_F(RunChange, AResumeGoesOnWhereTheChangeStoppedNotFromTheStart) {
  const ipchange::IPChangeConfig cfg = simRecord();
  writeInputs(cfg);
  runAndKillAt("5.6", {"--from", "5.1"});
  if (HasFatalFailure()) return;
  testing::ProgramRun resumed = testing::runProgram(
      {"run", "--resume", "--yes", "--passwords", "-", "--report", (tmp_ / "report.txt").string()},
      slurp(tmp_ / "passwords.json"), env(), std::chrono::seconds(600), withHosts());
  // Said beside what the run prints, as its notes are.
  EXPECT_NE(resumed.err.find("Going on from 5.6 (interrupted)."), std::string::npos)
      << resumed.out << resumed.err;
  EXPECT_NE(resumed.err.find("Not run again: 33 step(s) before it (discovery … 5.5)"),
            std::string::npos)
      << resumed.err;
  testing::ProgramRun list =
      testing::runProgram({"run", "--list", "--json"}, "", env(), std::chrono::seconds(30));
  const json changes = json::parse(list.out);
  ASSERT_EQ(changes.size(), 1u) << list.out;
  const workflow::Journal j = journalOf(tmp_ / "data", changes[0]["id"]);
  for (const char* never : {"1.1", "1.8", "3.1.1", "3.2.1", "4.1", "switch"}) {
    EXPECT_EQ(runsOf(j, never), 0) << never << " ran after all";
  }
  EXPECT_EQ(runsOf(j, "5.5"), 1) << "a step done before the kill ran again";
  EXPECT_EQ(runsOf(j, "5.6"), 2);
  EXPECT_EQ(j.latestRun("5.6")->state, workflow::ItemState::Success);
  EXPECT_TRUE(j.skipped("1.1")) << "the steps before 5.1 are not recorded as passed over";
}

// The first copies of an unfinished change are the cluster's way back: a new change is refused
// until that one is gone on with or closed, phase 1 made again inside the change does not replace
// them, and a restore uses them (naming the change and their time) to give back every file as it
// was. A later change's copies of files the first had rewritten hold the new addresses: a
// restore refuses them unless forced.
TEST_F(RunChange, TheFirstCopiesStayTheWayBack) {
  const ipchange::IPChangeConfig cfg = simRecord();
  const std::string decoy =
      json::parse(runCluster({"status"}, false).output).value("decoyIniFile", "");
  std::vector<std::pair<ChangedFile, std::string>> seeds;
  for (const auto& f : changedFiles(cfg, decoy))
    seeds.emplace_back(f, readServerFile(f.server, f.path));
  writeInputs(cfg);
  auto program = [&](std::vector<std::string> args, bool passwords = true) {
    if (passwords) {
      args.insert(args.end(), {"--passwords", "-", (tmp_ / "settings.json").string()});
    }
    return testing::runProgram(args, passwords ? slurp(tmp_ / "passwords.json") : "", env(),
                               std::chrono::seconds(600), withHosts());
  };

  runAndKillAt("4.3");  // 4.1 and 4.2 have rewritten their files
  if (HasFatalFailure()) return;
  testing::ProgramRun list = program({"run", "--list", "--json"}, false);
  const std::string first = json::parse(list.out)[0]["id"];

  testing::ProgramRun refused = program({"run", "--yes"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find(first), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--abandon"), std::string::npos) << refused.err;

  // Phase 1 again inside the change, over files 4.1 and 4.2 rewrote.
  runAndKillAt("dns", {"--resume", first, "--from", "1.1"});
  if (HasFatalFailure()) return;
  const workflow::Journal j = journalOf(tmp_ / "data", first);
  EXPECT_EQ(runsOf(j, "1.2"), 2);
  EXPECT_NE(slurp(tmp_ / "killed.err").find("the copies taken"), std::string::npos)
      << slurp(tmp_ / "killed.err");

  // A second change once the first is closed: its copies are of rewritten files.
  testing::ProgramRun abandoned = program({"run", "--abandon", first}, false);
  ASSERT_EQ(abandoned.status, 0) << abandoned.out << abandoned.err;
  runAndKillAt("dns");
  if (HasFatalFailure()) return;
  testing::ProgramRun newer = program({"restore", "--yes"});
  EXPECT_EQ(newer.status, 1) << newer.out;
  EXPECT_NE(newer.out.find("already holds the new addresses"), std::string::npos) << newer.out;
  EXPECT_NE(newer.out.find("Not every copy was put back."), std::string::npos) << newer.out;

  // The first change's copies, by their time stamp: every file as it was before the change.
  std::string stamp;
  for (const auto& c : workflow::recordedCopies(j)) {
    if (c.backupId == "1.2") stamp = c.copy.substr(c.copy.rfind('_') + 1, 14);
  }
  ASSERT_EQ(stamp.size(), 14u);
  testing::ProgramRun back = program({"restore", "--yes", "--stamp", stamp});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_NE(back.out.find(fmt::format("Restoring the copies of change {}, taken ", first)),
            std::string::npos)
      << back.out;
  EXPECT_NE(back.out.find("Every copy was put back."), std::string::npos) << back.out;
  for (const auto& [f, seed] : seeds) {
    EXPECT_EQ(readServerFile(f.server, f.path), seed) << f.server << ":" << f.path;
  }
}

}  // namespace
}  // namespace tesk::cluster
