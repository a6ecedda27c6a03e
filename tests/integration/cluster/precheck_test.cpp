// The pre-check operations against the simulated cluster, through the operation table as the page
// calls them and through `tesk-ipchange precheck` as an operator runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
using ::testing::StartsWith;

namespace tesk::cluster {
namespace {

// Four server labels drive these tests: each names a simulated server, keys its record in a result
// and fills the map that allFour() builds. The tests up to the command line section send that map
// as JSON through call(), which runs one operation in this process and parses the answer. The
// later ones hand the same map, as a file or on standard input, to the built program and check its
// output and exit status. Tests that stop sshd or shift a clock change the shared cluster, so each
// undoes its change before it ends.
const std::vector<std::string> kNames = {"cm", "hub", "proxy", "sbc"};

app::ServerMap allFour() {
  app::ServerMap m;
  for (const auto& n : kNames) m[n] = serverConfig(n);
  return m;
}

// The operation takes its arguments as one JSON array, in order, and answers with text. A refused
// operation is recorded as a failure and yields a null value, so this helper suits only calls that
// are expected to be accepted.
ordered_json call(const std::string& name, const ordered_json& args) {
  app::Answer a = app::Dispatcher(nullptr).Call(name, args.dump());
  EXPECT_TRUE(a.ok) << a.payload;
  return a.ok ? ordered_json::parse(a.payload) : ordered_json();
}

ordered_json preCheckAll(const app::ServerMap& servers) {
  // array() keeps the map as the single element of the argument list, so an empty map is sent as
  // [{}] and not as an empty list.
  return call("RunPreCheckAll", ordered_json::array({servers}));
}

// Looks an item up by its id, not by its position. The result refers into the record, which must
// outlive it; the static null gives a missing id something valid to refer to after the failure is
// recorded.
const ordered_json& item(const ordered_json& record, int id) {
  static const ordered_json none;
  for (const auto& i : record["items"]) {
    if (i["id"] == id) return i;
  }
  ADD_FAILURE() << "no item " << id;
  return none;
}

// No password of the cluster in a text the tool produced.
::testing::AssertionResult noPassword(const std::string& text) {
  for (const auto& [name, s] : sim().servers) {
    // An empty password must be skipped, because find("") matches at position 0 of every text. The
    // failure names the server and not the password, which keeps the secret out of the test log
    // too.
    if (!s.password.empty() && text.find(s.password) != std::string::npos) {
      return ::testing::AssertionFailure() << "the password of " << name << " appears";
    }
  }
  return ::testing::AssertionSuccess();
}

class PreCheckOnCluster : public SimClusterTest {};

TEST_F(PreCheckOnCluster, AllFourServersAtOnceTheHubThroughTheSbc) {
  ordered_json r = preCheckAll(allFour());
  EXPECT_TRUE(noPassword(r.dump()));
  EXPECT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["summary"], "4/4 servers passed pre-check");
  ASSERT_EQ(r["servers"].size(), 4u);
  for (const auto& n : kNames) {
    SCOPED_TRACE(n);
    const auto& rec = r["servers"][n];
    EXPECT_EQ(rec["serverType"], n);
    EXPECT_EQ(rec["success"], true);
    EXPECT_EQ(rec["totalItems"], 19);
    ASSERT_EQ(rec["items"].size(), 19u);
    // The real check is the lookup, which fails for an id that is absent. With exactly 19 items
    // and ids 1 to 19 all found, no id can occur twice.
    for (int id = 1; id <= 19; ++id) EXPECT_EQ(item(rec, id)["id"], id);
    EXPECT_EQ(item(rec, 10)["status"], "success") << "the servers' locale is UTF-8";
    EXPECT_EQ(item(rec, 12)["status"], "success") << "velmora has password-free sudo";
    EXPECT_NE(rec["startTime"], "");
  }
  // The parentheses stay in the name even when there is no address to put between them, as here
  // for the Hub.
  EXPECT_EQ(r["servers"]["hub"]["serverName"], "hub ()");
  EXPECT_EQ(r["servers"]["cm"]["serverName"], "cm (203.0.113.11)");
  // Each record comes from its own server: the Hub's interfaces, not the SBC's it was reached by.
  const std::string hubNet = item(r["servers"]["hub"], 4)["output"];
  EXPECT_THAT(hubNet, HasSubstr("inet " + sim().server("hub").privateIP + "/"));
  EXPECT_THAT(hubNet, Not(HasSubstr(sim().server("sbc").newPublicIP)));
  EXPECT_THAT(item(r["servers"]["sbc"], 4)["output"].get<std::string>(),
              HasSubstr("inet " + sim().server("sbc").newPublicIP + "/"));

  EXPECT_EQ(r["timeSync"]["success"], true);
  EXPECT_EQ(r["timeSync"]["items"].size(), 4u);
  for (const auto& it : r["timeSync"]["items"]) EXPECT_EQ(it["error"], "") << it.dump();
  EXPECT_LE(r["timeSync"]["maxDiff"].get<int>(), 5);
}

TEST_F(PreCheckOnCluster, OneServerWithSshdStoppedFailsTheWholeRun) {
  ASSERT_TRUE(clusterCommand({"sshd", "proxy", "stop"}));
  ordered_json r = preCheckAll(allFour());
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["summary"], "3/4 servers passed pre-check");
  // Comparing the dumped text pins the order of the keys as well as their values. An unreached
  // server keeps its entry in the result, with 0 items instead of 19 and empty times.
  EXPECT_EQ(r["servers"]["proxy"].dump(),
            ordered_json({{"serverType", "proxy"},
                          {"serverName", "proxy (" + sim().server("proxy").newPublicIP + ")"},
                          {"success", false},
                          {"totalItems", 0},
                          {"passedItems", 0},
                          {"items", ordered_json::array()},
                          {"startTime", ""},
                          {"endTime", ""},
                          {"duration", 0}})
                .dump());
  for (const char* n : {"cm", "hub", "sbc"}) EXPECT_EQ(r["servers"][n]["success"], true) << n;
  // Three clocks still agree; the stopped server's reason shows in its clock item.
  EXPECT_EQ(r["timeSync"]["success"], true);
  for (const auto& it : r["timeSync"]["items"]) {
    if (it["serverType"] == "proxy") {
      EXPECT_THAT(it["error"].get<std::string>(), StartsWith("failed to dial: "));
      EXPECT_EQ(it["time"], "");
    }
  }

  // Called directly because call() would count the refusal as a test failure. For a single server,
  // a failed connection makes the operation itself fail with plain error text, whereas the run
  // over all servers answers normally with success false.
  app::Answer one = app::Dispatcher(nullptr).Call(
      "RunPreCheck", ordered_json::array({serverConfig("proxy")}).dump());
  EXPECT_FALSE(one.ok);
  EXPECT_THAT(one.payload,
              StartsWith("failed to create pre-check checker: failed to create SSH executor: "
                         "failed to dial: "));
  // The checks since the stop are EXPECT and not ASSERT, so a failed one does not skip this
  // restart.
  EXPECT_TRUE(clusterCommand({"sshd", "proxy", "start"}));
}

TEST_F(PreCheckOnCluster, ClockShiftedByFortySecondsFailsWhileEveryServerPasses) {
  ASSERT_TRUE(clusterCommand({"clock", "cm", "40"}));
  ordered_json r = preCheckAll(allFour());
  // The clock is set back before anything is checked, so no failed check can leave it shifted.
  EXPECT_TRUE(clusterCommand({"clock", "cm", "0"}));
  EXPECT_EQ(r["success"], false);
  // The overall result needs the clocks to agree as well: all four servers pass here and the run
  // still fails.
  EXPECT_EQ(r["summary"], "4/4 servers passed pre-check");
  for (const auto& n : kNames) EXPECT_EQ(r["servers"][n]["success"], true) << n;
  const auto& ts = r["timeSync"];
  EXPECT_EQ(ts["success"], false);
  int diff = ts["maxDiff"].get<int>();
  // The 40 second shift lies above the 30 second threshold. The upper bound leaves the same 5
  // seconds of slack that the unshifted run is allowed, and the message must quote the measured
  // value, such as 41, not the shift.
  EXPECT_GE(diff, 40);
  EXPECT_LE(diff, 45);
  EXPECT_EQ(ts["message"],
            "Time out of sync! max diff: " + std::to_string(diff) + "s (threshold: 30s)");
}

TEST_F(PreCheckOnCluster, EmptyMapAndOneServer) {
  // No servers counts as a pass, 0 of 0. The text also fixes maxDiff as a number in timeSync but
  // as a string among the message values.
  EXPECT_EQ(preCheckAll({}).dump(),
            R"({"success":true,"servers":{},"summary":"0/0 servers passed pre-check",)"
            R"("timeSync":{"success":true,"items":[],"maxDiff":0,)"
            R"("message":"Time sync OK, max diff: 0s",)"
            R"("messageParts":[{"key":"timeSyncOk","values":{"maxDiff":"0"}}]}})");
  // A single server's answer is the bare record, without the summary and clock check around it.
  ordered_json hub = call("RunPreCheck", ordered_json::array({serverConfig("hub")}));
  EXPECT_EQ(hub["serverType"], "hub");
  EXPECT_EQ(hub["success"], true);
  EXPECT_EQ(hub["items"].size(), 19u);
}

// --- The command line. ----------------------------------------------------------------------

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the built tesk-ipchange with `input` on standard input (a file, not a terminal).
Outcome runProgram(const std::vector<std::string>& args, const std::string& input) {
  // The empty list adds no environment settings, and the limit is 90 seconds.
  auto r = testing::runProgram(args, input, {}, std::chrono::seconds(90));
  return {r.status, std::move(r.out), std::move(r.err)};
}

class PreCheckCommandLine : public SimClusterTest {
 protected:
  void SetUp() override {
    SimClusterTest::SetUp();
    // The process id keeps test processes running side by side out of each other's folder;
    // remove_all clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("tesk-precheck-cli-dir-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the owner may enter, since the server files written here can hold passwords. This must
    // come before the first write().
    fs::permissions(dir_, fs::perms::owner_all);
  }
  // GoogleTest runs this after a failed assertion too, so the files with passwords do not outlive
  // the test.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    testing::spit(p, text);
    return p;
  }
  fs::path dir_;
};

TEST_F(PreCheckCommandLine, TableJsonAndExitStatus) {
  const std::string withPasswords = ordered_json(allFour()).dump();
  const fs::path file = write("servers.json", withPasswords);

  // The file carries every password, so the program has nothing to ask and empty standard input is
  // enough.
  Outcome table = runProgram({"precheck", "--accept-new-host-keys", file.string()}, "");
  EXPECT_EQ(table.status, 0) << table.err << table.out;
  for (const char* heading : {"== cm (203.0.113.11) ==\n", "== hub () ==\n",
                              "== proxy (203.0.113.13) ==\n", "== sbc (203.0.113.12) ==\n"}) {
    EXPECT_THAT(table.out, HasSubstr(heading));
  }
  EXPECT_THAT(table.out, HasSubstr("10  locale*     success  语言环境为UTF-8编码"));
  EXPECT_THAT(table.out, HasSubstr("hub (): PASSED, 19/19 checks passed, "));
  EXPECT_THAT(table.out, HasSubstr("== Clock check ==\n"));
  // Matching the end of the output makes the verdict the last thing printed.
  EXPECT_TRUE(table.out.ends_with("4/4 servers passed pre-check\nOverall: PASSED\n")) << table.out;
  EXPECT_TRUE(noPassword(table.out + table.err));

  // --json, the file on standard input.
  Outcome json = runProgram({"precheck", "--accept-new-host-keys", "--json", "-"}, withPasswords);
  EXPECT_EQ(json.status, 0) << json.err;
  // Parsing throws on any extra text, so standard output must hold the JSON and nothing else.
  ordered_json j = ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // ordered_json keeps the keys as they were printed, so this checks their order too.
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "servers", "summary", "timeSync"}));
  EXPECT_EQ(j["summary"], "4/4 servers passed pre-check");
  EXPECT_EQ(j["servers"]["proxy"]["items"].size(), 19u);
  EXPECT_TRUE(noPassword(json.out + json.err));

  // A failed pre-check exits 1 and still prints the whole result.
  ASSERT_TRUE(clusterCommand({"sshd", "cm", "stop"}));
  Outcome down = runProgram({"precheck", "--accept-new-host-keys", "--json", file.string()}, "");
  Outcome downTable = runProgram({"precheck", "--accept-new-host-keys", file.string()}, "");
  // Both runs finish before sshd returns, and the checks wait until after it, so a failed one
  // cannot leave cm stopped.
  EXPECT_TRUE(clusterCommand({"sshd", "cm", "start"}));
  EXPECT_EQ(down.status, 1) << down.err;
  ordered_json d = ordered_json::parse(down.out);
  EXPECT_EQ(d["success"], false);
  EXPECT_EQ(d["summary"], "3/4 servers passed pre-check");
  EXPECT_EQ(downTable.status, 1);
  EXPECT_THAT(downTable.out, HasSubstr("cm (203.0.113.11): FAILED, not reached: failed to dial: "));
  EXPECT_TRUE(downTable.out.ends_with("3/4 servers passed pre-check\nOverall: FAILED\n"));
}

TEST_F(PreCheckCommandLine, ExportedFileAsksForEachLoginOnce) {
  // The file as ExportConfig writes it: no passwords. The SBC's login serves as the Hub's jump
  // host too, so four answers cover five records.
  app::ServerConfigFile exported{"1.0", "2025-03-07T14:05:09Z", {}};
  for (const auto& [label, s] : allFour()) exported.servers[label] = app::withoutPasswords(s);
  auto text = app::encodeServerConfigFile(exported);
  ASSERT_TRUE(text.has_value());
  const fs::path file = write("exported.json", *text);
  // Asked in label order: cm, hub, the hub's jump host (the SBC's login), proxy.
  const std::string answers = sim().server("cm").password + "\n" + sim().server("hub").password +
                              "\n" + sim().server("sbc").password + "\n" +
                              sim().server("proxy").password + "\n";
  // One line answers one question, so the answers must follow the order of asking. The SBC's own
  // record comes last and reuses the third answer, given for the Hub's jump host.
  Outcome r = runProgram({"precheck", "--accept-new-host-keys", file.string()}, answers);
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(r.out.ends_with("4/4 servers passed pre-check\nOverall: PASSED\n")) << r.out;
  EXPECT_TRUE(noPassword(r.out + r.err));

  // Input ends after cm's password, so the second question, for the Hub, is the one that fails.
  Outcome missing = runProgram({"precheck", "--accept-new-host-keys", file.string()},
                               sim().server("cm").password + "\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("password for hub: no password given on standard input"));
  EXPECT_EQ(missing.out, "") << "nothing runs without every password";

  Outcome usage = runProgram({"precheck"}, "");
  // Wrong usage exits 2, apart from the 1 of a failed pre-check or a missing password.
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, HasSubstr("precheck needs a server file"));
}

}  // namespace
}  // namespace tesk::cluster
