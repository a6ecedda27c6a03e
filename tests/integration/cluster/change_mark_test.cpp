// The change's mark on the simulated cluster's CM, with the built program on two "machines" (two
// data folders, each with its own journals and known hosts): while one machine's change is
// unfinished, the other's `run` is refused and told who holds the cluster; abandoning or completing
// the change removes the mark (read on the CM as root), after which the other may begin; a mark
// left by a killed program is removed by `run --clear-mark`, saying whose it was; a resumed change
// whose mark is gone marks the cluster again. The mark and everything the runs left hold no
// password.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/cluster/sim_cluster.h"
#include "integration/cluster/workflow_support.h"
#include "integration/support/program_run.h"
#include "ipchange/cluster_mark.h"
#include "support/files.h"

extern char** environ;

namespace tesk::cluster {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::slurp;

// One operator's machine: its own scratch folder, journals and known hosts.
struct Machine {
  fs::path dir;
  std::vector<std::string> env() const {
    return {"TMPDIR=" + dir.string(), "TESK_DATA_DIR=" + (dir / "data").string(),
            "TESK_KNOWN_HOSTS=" + (dir / "known_hosts").string()};
  }
};

class ChangeMark : public SimClusterTest {
 protected:
  void SetUp() override {
    SimClusterTest::SetUp();
    if (HasFatalFailure()) return;
    char dir[] = "/tmp/tesk-change-mark-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    tmp_ = dir;
    for (Machine* m : {&a_, &b_}) {
      m->dir = tmp_ / (m == &a_ ? "a" : "b");
      fs::create_directories(m->dir);
    }
    // The settings as the page saves them (no password, nothing discovered); the passwords as
    // --passwords - reads them.
    const ipchange::IPChangeConfig cfg = simRecord();
    ordered_json settings = cfg;
    for (const char* s : {"cmServer", "sbcServer", "proxyServer", "hubServer"}) {
      settings[s]["sshPassword"] = "";
      settings[s].erase("sshKeyPassphrase");
      settings[s].erase("jumpHost");
    }
    for (const char* k :
         {"clusterName", "mysqlPassword", "cmVersion", "clusterSBCFile", "clusterProxyFile"}) {
      settings[k] = "";
    }
    std::ofstream(tmp_ / "settings.json") << settings.dump(2);
    passwords_ = ordered_json{{"cm", cfg.cmServer.sshPassword},
                              {"sbc", cfg.sbcServer.sshPassword},
                              {"proxy", cfg.proxyServer.sshPassword},
                              {"hub", cfg.hubServer.sshPassword}}
                     .dump();
  }
  void TearDown() override {
    EXPECT_TRUE(clusterCommand({"reset"}));
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  std::vector<std::string> withHosts() const {
    return {std::string(TESK_SOURCE_DIR) + "/tests/sim/cluster", "with-hosts"};
  }
  std::string settings() const { return (tmp_ / "settings.json").string(); }

  // `run ARGS --passwords - SETTINGS` on machine `m` (SETTINGS left out when `withSettings` is
  // false), the passwords on standard input.
  testing::ProgramRun run(const Machine& m, std::vector<std::string> args,
                          bool withSettings = true) {
    args.insert(args.begin(), "run");
    args.insert(args.end(), {"--passwords", "-", "--report", (m.dir / "report.txt").string()});
    if (withSettings) args.push_back(settings());
    return testing::runProgram(args, passwords_, m.env(), std::chrono::seconds(300), withHosts());
  }

  // Starts `run --yes` on machine `m` and kills it with SIGKILL once its journal shows discovery
  // started: the change is begun and marked, and its program gone without a word. Its id.
  std::string beginAndKill(const Machine& m) {
    std::vector<std::string> words = withHosts();
    words.push_back(testing::programPath().string());
    for (const char* w : {"run", "--yes", "--json", "--passwords", "-"}) words.emplace_back(w);
    words.push_back(settings());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    for (const auto& e : m.env()) envText.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::ofstream(m.dir / "passwords.json") << passwords_;
    fs::permissions(m.dir / "passwords.json", fs::perms::owner_read | fs::perms::owner_write);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (m.dir / "passwords.json").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (m.dir / "killed.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (m.dir / "killed.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (pid <= 0) return {};
    const std::string marker = R"("event":"start","item":"discovery")";
    std::string id;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (id.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(m.dir / "data" / "journals", ec)) {
        if (e.path().extension() != ".journal") continue;
        const std::string text = slurp(e.path());
        if (text.find(marker) != std::string::npos &&
            text.find(R"("event":"close")") == std::string::npos) {
          id = e.path().stem().string();
        }
      }
      int status = 0;
      if (id.empty() && ::waitpid(pid, &status, WNOHANG) == pid) {
        ADD_FAILURE() << "run ended before discovery: " << slurp(m.dir / "killed.err");
        return {};
      }
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_FALSE(id.empty()) << slurp(m.dir / "killed.err");
    return id;
  }

  // The CM's mark as root reads it, or nothing.
  std::optional<ipchange::ClusterMark> markOnCm() {
    auto out = runOn(
        "cm", fmt::format("sudo sh -c 'if [ -e {0} ]; then cat {0}; fi'", ipchange::kMarkFile));
    EXPECT_TRUE(out) << out.error().text();
    if (!out || out->empty()) return std::nullopt;
    markTexts_ += *out;
    auto m = ipchange::parseMark(*out);
    EXPECT_TRUE(m) << *out;
    if (!m) return std::nullopt;
    return *m;
  }

  void expectNoPasswordLeft() {
    std::string everything = markTexts_;
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) {
      if (e.is_regular_file() && e.path().filename() != "passwords.json") {
        everything += slurp(e.path());
      }
    }
    for (const auto& [what, password] : simPasswords()) {
      EXPECT_EQ(everything.find(password), std::string::npos) << what;
    }
  }

  fs::path tmp_;
  Machine a_, b_;
  std::string passwords_;
  std::string markTexts_;
};

TEST_F(ChangeMark, OneClusterIsDrivenFromOneMachineAtATime) {
  // Machine A begins; its program dies with the change unfinished.
  const std::string first = beginAndKill(a_);
  ASSERT_FALSE(first.empty());
  auto mark = markOnCm();
  ASSERT_TRUE(mark) << "the change is marked on the CM";
  EXPECT_EQ(mark->change, first);
  EXPECT_EQ(mark->program, "run");
  EXPECT_FALSE(mark->user.empty());
  EXPECT_FALSE(mark->machine.empty());
  EXPECT_FALSE(mark->since.empty());
  auto modes = runOn("cm", fmt::format("sudo stat -c '%a %U %F' {} {}", ipchange::kMarkFolder,
                                       ipchange::kMarkFile));
  ASSERT_TRUE(modes) << modes.error().text();
  EXPECT_EQ(*modes, "700 root directory\n600 root regular file\n");
  auto asUser = runOn("cm", fmt::format("cat {}", ipchange::kMarkFile));
  EXPECT_FALSE(asUser) << "the cluster's login user reads the mark without sudo";

  // Machine B is refused, told who holds the cluster and how to clear a mark left behind.
  testing::ProgramRun refused = run(b_, {"--yes"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find(ipchange::markHolder(*mark)), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("is being changed from elsewhere"), std::string::npos);
  EXPECT_NE(refused.err.find("run --clear-mark SETTINGS"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(b_.dir / "data" / "journals") &&
               !fs::is_empty(b_.dir / "data" / "journals"))
      << "the refused change left a journal";
  ASSERT_TRUE(markOnCm());
  EXPECT_EQ(markOnCm()->change, first);

  // A abandons its change: the mark goes with it, and B begins and completes one (validation
  // alone, on the healthy cluster), whose mark goes when it completes.
  testing::ProgramRun abandoned = run(a_, {"--abandon", first}, false);
  ASSERT_EQ(abandoned.status, 0) << abandoned.out << abandoned.err;
  EXPECT_NE(abandoned.out.find("The CM holds no mark of it any more."), std::string::npos)
      << abandoned.out;
  EXPECT_FALSE(markOnCm());
  testing::ProgramRun second = run(b_, {"--yes", "--from", "validation"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("completed."), std::string::npos) << second.out;
  EXPECT_FALSE(markOnCm()) << "a completed change leaves no mark";

  // A mark left by a killed program: B removes it explicitly, told whose it was.
  const std::string stale = beginAndKill(a_);
  ASSERT_FALSE(stale.empty());
  mark = markOnCm();
  ASSERT_TRUE(mark);
  testing::ProgramRun cleared = run(b_, {"--clear-mark", "--yes"});
  ASSERT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  EXPECT_NE(cleared.out.find("Removed the change mark of " + ipchange::markHolder(*mark)),
            std::string::npos)
      << cleared.out;
  EXPECT_FALSE(markOnCm());
  testing::ProgramRun none = run(b_, {"--clear-mark", "--yes"});
  EXPECT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_NE(none.out.find("holds no change mark"), std::string::npos) << none.out;

  // A goes on with its change, whose mark is gone: the cluster is marked again for it until the
  // change completes.
  testing::ProgramRun resumed = run(a_, {"--resume", stale, "--yes", "--from", "validation"});
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_FALSE(markOnCm()) << "the resumed change completed and took its mark away";
  std::string logs;
  for (const auto& e : fs::recursive_directory_iterator(a_.dir)) {
    if (e.is_regular_file() && e.path().extension() == ".log") logs += slurp(e.path());
  }
  EXPECT_NE(logs.find(fmt::format("change {} marked again on the CM", stale)), std::string::npos)
      << "the resumed change marked the cluster again before its step";
  expectNoPasswordLeft();
}

// A second change from the same machine replaces the mark its closed change could not remove.
TEST_F(ChangeMark, AMarkOfAChangeClosedHereIsStaleFromHere) {
  const std::string first = beginAndKill(a_);
  ASSERT_FALSE(first.empty());
  // Abandoned without the CM's password: the journal is closed, the mark stays.
  testing::ProgramRun abandoned = testing::runProgram({"run", "--abandon", first}, "", a_.env(),
                                                      std::chrono::seconds(120), withHosts());
  ASSERT_EQ(abandoned.status, 0) << abandoned.out << abandoned.err;
  EXPECT_NE(abandoned.out.find("Its mark on the CM was left there"), std::string::npos)
      << abandoned.out;
  auto mark = markOnCm();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->change, first);
  // Still another's from machine B's view.
  EXPECT_EQ(run(b_, {"--yes", "--from", "validation"}).status, 1);
  // From A's, stale: replaced by the new change, which completes and leaves none.
  testing::ProgramRun second = run(a_, {"--yes", "--from", "validation"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_FALSE(markOnCm());
  expectNoPasswordLeft();
}

}  // namespace
}  // namespace tesk::cluster
