// The pre-check's fixes against the simulated cluster's failing scenario (`cluster unfit`: swap
// on, no open-file limit, history without times, sudo that asks for the password): the plan
// shown before anything runs, `tesk-ipchange precheck --fix --yes` mending all four servers,
// the second pre-check, files outside the fixes untouched, a second run changing nothing, and a
// sudoers file that visudo rejects leaving /etc/sudoers.d as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/local_files.h"
#include "integration/cluster/sim_cluster.h"
#include "integration/support/program_run.h"
#include "support/files.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace tesk::cluster {
namespace {

const std::vector<std::string> kNames = {"cm", "hub", "proxy", "sbc"};
const std::vector<std::string> kFixed = {"swap", "ulimit", "history", "sudo"};
// What the fixes write; everything else under the scanned folders must stay byte for byte.
const std::vector<std::string> kFixedFiles = {"/etc/fstab", "/etc/security/limits.conf",
                                              "/etc/profile", "/etc/sudoers.d/zz-tesk-velmora"};

app::ServerMap allFour() {
  app::ServerMap m;
  for (const auto& n : kNames) m[n] = serverConfig(n);
  return m;
}

ordered_json call(const std::string& name, const ordered_json& args) {
  app::Answer a = app::Dispatcher(nullptr).Call(name, args.dump());
  EXPECT_TRUE(a.ok) << name << ": " << a.payload;
  return a.ok ? ordered_json::parse(a.payload) : ordered_json();
}

const ordered_json& itemNamed(const ordered_json& record, const std::string& name) {
  static const ordered_json none;
  for (const auto& i : record["items"]) {
    if (i["name"] == name) return i;
  }
  ADD_FAILURE() << "no item " << name;
  return none;
}

std::string inServer(const std::string& server, const std::string& script) {
  CommandOutcome r = runCluster({"exec", server, "sh", "-c", script}, false);
  EXPECT_EQ(r.exitCode, 0) << server << ": " << script << "\n" << r.output;
  return r.output;
}

// The checksum of every file of the scanned folders but those the fixes write.
std::string filesOutsideTheFixes(const std::string& server) {
  std::string skip;
  for (const auto& f : kFixedFiles) skip += " ! -path " + f;
  return inServer(server, "find /etc /home /usr/local -xdev -type f" + skip +
                              " | LC_ALL=C sort | xargs -d '\\n' sha256sum");
}

std::string fixedFiles(const std::string& server) {
  std::string list;
  for (const auto& f : kFixedFiles) list += " " + f;
  return inServer(server, "sha256sum" + list + " 2>&1; ls -la /etc/sudoers.d");
}

::testing::AssertionResult noPassword(const std::string& text) {
  for (const auto& [name, s] : sim().servers) {
    if (!s.password.empty() && text.find(s.password) != std::string::npos) {
      return ::testing::AssertionFailure() << "the password of " << name << " appears";
    }
  }
  return ::testing::AssertionSuccess();
}

class PreCheckFixOnCluster : public SimClusterTest {
 protected:
  void SetUp() override {
    SimClusterTest::SetUp();
    ASSERT_TRUE(clusterCommand({"unfit"}));
    ASSERT_TRUE(refreshLogins());
    dir_ = fs::temp_directory_path() / ("tesk-precheck-fix-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // The next suite starts from a reset anyway; the logins go back to the defaults now so that
    // sim() tells the truth to whatever runs after this test in the suite.
    EXPECT_TRUE(clusterCommand({"reset"}));
    EXPECT_TRUE(refreshLogins());
  }
  fs::path dir_;
};

TEST_F(PreCheckFixOnCluster, FixYesMendsAllFourAndTheSecondPreCheckPasses) {
  // Every server shows the four findings, and the plan the four fixes, before anything runs.
  ordered_json plan = call("PlanPreCheckFixes", ordered_json::array({allFour()}));
  ASSERT_TRUE(plan.is_object());
  std::map<std::string, std::string> outside;
  std::map<std::string, std::string> fstabBefore;
  for (const auto& n : kNames) {
    SCOPED_TRACE(n);
    const auto& rec = plan["precheck"]["servers"][n];
    ASSERT_EQ(rec["items"].size(), 19u) << rec.dump(1);
    EXPECT_EQ(itemNamed(rec, "swap")["status"], "warning");
    EXPECT_EQ(itemNamed(rec, "swap")["messageParts"][0]["key"], "swapOn");
    EXPECT_EQ(itemNamed(rec, "ulimit")["messageParts"][0]["key"], "ulimitOff");
    EXPECT_EQ(itemNamed(rec, "history")["messageParts"][0]["key"], "historyOff");
    EXPECT_EQ(itemNamed(rec, "sudo")["messageParts"][0]["key"], "sudoOff");
    std::vector<std::string> checks;
    for (const auto& f : plan["fixes"]) {
      if (f["server"] == n) checks.push_back(f["check"]);
    }
    EXPECT_EQ(checks, kFixed);
    outside[n] = filesOutsideTheFixes(n);
    fstabBefore[n] = inServer(n, "cat /etc/fstab");
  }
  // The plan's diff of /etc/fstab shows the swap line commented, and its copy's path.
  for (const auto& f : plan["fixes"]) {
    if (f["check"] != "swap") continue;
    ASSERT_EQ(f["files"].size(), 1u);
    EXPECT_EQ(f["files"][0]["path"], "/etc/fstab");
    EXPECT_THAT(f["files"][0]["diff"].get<std::string>(),
                HasSubstr("-/swap.img\tnone\tswap\tsw\t0\t0\n+#/swap.img\tnone\tswap\tsw\t0\t0"));
    EXPECT_EQ(f["files"][0]["copy"],
              "/var/backups/tesk-precheck-" + plan["stamp"].get<std::string>() + "/etc/fstab");
  }
  // Showing the plan changed nothing.
  for (const auto& n : kNames) EXPECT_EQ(inServer(n, "cat /etc/fstab"), fstabBefore[n]) << n;

  // The command line, as a script runs it: the file (with its passwords) on standard input.
  const fs::path recordFile = dir_ / "record.json";
  auto run = testing::runProgram(
      {"precheck", "--fix", "--yes", "--with", "sudo", "--record", recordFile.string(), "-"},
      ordered_json(allFour()).dump(), {"TMPDIR=" + dir_.string()}, std::chrono::seconds(180));
  EXPECT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_THAT(run.out, HasSubstr("== Fix sudo on cm (203.0.113.11) =="));
  EXPECT_THAT(run.out, HasSubstr("sudo sh -c SCRIPT"));
  EXPECT_THAT(run.out, HasSubstr("Every fix took."));
  EXPECT_THAT(run.out, HasSubstr("No fix (these checks report facts): kernel, "));

  ordered_json record = ordered_json::parse(testing::slurp(recordFile));
  EXPECT_EQ(record["success"], true);
  ASSERT_EQ(record["fixes"].size(), 16u) << record.dump(1);
  for (const auto& o : record["fixes"]) {
    SCOPED_TRACE(o["server"].get<std::string>() + " " + o["check"].get<std::string>());
    EXPECT_EQ(o["state"], "fixed") << o.dump(1);
    EXPECT_EQ(o["after"]["status"], "success");
    if (o["check"] == "swap") {
      EXPECT_EQ(o["before"]["status"], "warning");
    } else {
      EXPECT_EQ(o["before"]["status"], "info");
    }
  }

  // The second pre-check passes every check that has a fix.
  ordered_json again = call("RunPreCheckAll", ordered_json::array({allFour()}));
  for (const auto& n : kNames) {
    SCOPED_TRACE(n);
    for (const auto& c : kFixed)
      EXPECT_EQ(itemNamed(again["servers"][n], c)["status"], "success") << c;
    EXPECT_EQ(filesOutsideTheFixes(n), outside[n]);
    // The copy holds the file as it was; the file itself its swap line commented.
    const std::string stamp = record["stamp"];
    EXPECT_EQ(inServer(n, "cat /var/backups/tesk-precheck-" + stamp + "/etc/fstab"),
              fstabBefore[n]);
    EXPECT_THAT(inServer(n, "cat /etc/fstab"), HasSubstr("\n#/swap.img\tnone\tswap"));
    // sudo now asks for nothing, for real.
    EXPECT_EQ(inServer(n, "su velmora -s /bin/sh -c 'sudo -n true && echo free'"), "free\n");
  }

  // The day's log says what was fixed where, with the copies; nothing the run left holds a
  // password.
  std::string everything = run.out + run.err + testing::slurp(recordFile);
  std::string log;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().extension() == ".log") log += testing::slurp(e.path());
  }
  EXPECT_THAT(log, HasSubstr("pre-check fix \"swap\" on hub (192.0.2.14): fixed (check warning -> "
                             "success); copies: /etc/fstab -> /var/backups/tesk-precheck-"));
  EXPECT_TRUE(noPassword(everything + log));
}

TEST_F(PreCheckFixOnCluster, EveryFixRunTwiceLeavesTheSameFiles) {
  const app::ServerMap servers = allFour();
  auto apply = [&](const std::string& stamp) {
    ordered_json fixes = ordered_json::array();
    for (const auto& n : kNames) {
      for (const auto& c : kFixed) fixes.push_back({{"server", n}, {"check", c}});
    }
    return call("ApplyPreCheckFixes",
                ordered_json::array({servers, {{"stamp", stamp}, {"fixes", fixes}}}));
  };
  ordered_json first = apply("20270101-000001");
  ASSERT_EQ(first["success"], true) << first.dump(1);
  std::map<std::string, std::string> afterFirst;
  for (const auto& n : kNames) afterFirst[n] = fixedFiles(n);

  ordered_json second = apply("20270101-000002");
  EXPECT_EQ(second["success"], true) << second.dump(1);
  for (const auto& o : second["fixes"]) {
    EXPECT_EQ(o["before"]["status"], "success") << o.dump(1);
    EXPECT_THAT(o["output"].get<std::string>(), HasSubstr(" unchanged")) << o.dump(1);
  }
  for (const auto& n : kNames) EXPECT_EQ(fixedFiles(n), afterFirst[n]) << n;
}

TEST_F(PreCheckFixOnCluster, SudoersFileThatVisudoRejectsLeavesSudoersUntouched) {
  // A visudo on sudo's PATH that rejects every file, as it would a file with a syntax error.
  inServer("proxy",
           "printf '#!/bin/sh\\necho \"$2: syntax error near line 1\" >&2\\nexit 1\\n' "
           ">/usr/local/sbin/visudo && chmod 755 /usr/local/sbin/visudo");
  const std::string before = inServer("proxy", "ls -la /etc/sudoers.d; cat /etc/sudoers.d/*");
  ordered_json r = call(
      "ApplyPreCheckFixes",
      ordered_json::array(
          {allFour(),
           {{"stamp", "20270101-000003"}, {"fixes", {{{"server", "proxy"}, {"check", "sudo"}}}}}}));
  ASSERT_EQ(r["fixes"].size(), 1u) << r.dump(1);
  const auto& o = r["fixes"][0];
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(o["state"], "failed");
  EXPECT_THAT(o["error"].get<std::string>(), HasSubstr("syntax error near line 1"));
  EXPECT_THAT(o["error"].get<std::string>(), HasSubstr("nothing changed"));
  EXPECT_EQ(o["after"]["messageParts"][0]["key"], "sudoOff");
  EXPECT_EQ(inServer("proxy", "ls -la /etc/sudoers.d; cat /etc/sudoers.d/*"), before);
  EXPECT_TRUE(noPassword(r.dump()));
}

}  // namespace
}  // namespace tesk::cluster
