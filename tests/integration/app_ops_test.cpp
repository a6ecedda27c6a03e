// The operations that reach servers, called through the dispatcher as the page calls them, and
// the command-line program driving the same dispatcher, against real loopback sshd servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/path_dialogs.h"
#include "core/rules.h"
#include "integration/support/program_run.h"
#include "integration/support/servers.h"
#include "support/files.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace tesk::app;
namespace t = tesk::testing;

namespace {

std::string Args(std::initializer_list<ordered_json> values) {
  ordered_json a = ordered_json::array();
  for (const auto& v : values) a.push_back(v);
  return a.dump();
}

Answer Call(const std::string& name, const std::string& args) {
  PathDialogs dialogs("");
  ::testing::internal::CaptureStdout();  // the connection test's progress lines
  Answer a = Dispatcher(&dialogs).Call(name, args);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(tesk::toValidUtf8(a.payload), a.payload) << name;
  return a;
}

TEST(AppOps, TestSSHConnectionAnswersTheRecordNeverAFailure) {
  Answer good = Call("TestSSHConnection", Args({t::DirectTo(t::JumpServer())}));
  ASSERT_TRUE(good.ok) << good.payload;
  auto j = ordered_json::parse(good.payload);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["message"], "SSH connection successful");
  EXPECT_THAT(j["details"].get<std::string>(), StartsWith("Hostname: " + t::Sh("hostname")));
  EXPECT_FALSE(j.contains("error"));

  auto wrong = t::DirectTo(t::JumpServer());
  wrong.sshPassword = "not the password";
  Answer bad = Call("TestSSHConnection", Args({wrong}));
  ASSERT_TRUE(bad.ok) << "a failed test is an answer, not a failed call";
  auto b = ordered_json::parse(bad.payload);
  EXPECT_EQ(b["success"], false);
  EXPECT_EQ(b["message"], "Failed to create SSH connection");
  EXPECT_THAT(b["error"].get<std::string>(), StartsWith("failed to dial: "));
  EXPECT_FALSE(b.contains("details"));
}

TEST(AppOps, GetServerInfoAnswersTheHostFacts) {
  Answer a = Call("GetServerInfo", Args({t::DirectTo(t::JumpServer())}));
  ASSERT_TRUE(a.ok) << a.payload;
  auto j = ordered_json::parse(a.payload);
  EXPECT_EQ(j["hostname"], t::Sh("hostname"));
  EXPECT_EQ(j["kernel"], t::Sh("uname -r"));
  ASSERT_TRUE(j.contains("os"));
  EXPECT_EQ(j.size(), 3u);

  // Through the jump host, as the Hub is reached.
  Answer hub = Call("GetServerInfo", Args({t::HubBehind(t::JumpServer(), t::TargetServer())}));
  ASSERT_TRUE(hub.ok) << hub.payload;
  EXPECT_EQ(ordered_json::parse(hub.payload)["kernel"], t::Sh("uname -r"));
}

TEST(AppOps, UnreachableServersFailWithTheExecutorError) {
  auto closed = t::DirectTo(t::JumpServer());
  closed.sshPort = t::FreePort();
  struct Case {
    const char* name;
    const char* op;
    std::string args;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"info wraps the dial error", "GetServerInfo", Args({closed}),
       "failed to create SSH executor: failed to dial: "},
      {"command passes it on unwrapped", "ExecuteCommand", Args({closed, "true"}),
       "failed to dial: "},
      // No sshPort key at all: the zero value, which the executor dials as port 22.
      {"absent port is 22", "GetServerInfo",
       R"([{"type":"cm","publicIP":"127.0.0.7","sshUser":"x","sshPassword":"y","unknown":1}])",
       "failed to create SSH executor: failed to dial: dial tcp 127.0.0.7:22: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(c.op, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_THAT(a.payload, StartsWith(c.prefix));
    EXPECT_EQ(failureKindName(a.kind), "connect") << a.payload;
  }
}

// What the page tells apart without reading the text: each cause of a failed call, made by real
// servers, arrives with its own kind.
TEST(AppOps, FailuresCarryTheKindOfTheirCause) {
  auto wrongPassword = t::DirectTo(t::JumpServer());
  wrongPassword.sshPassword = "not the password";
  auto closed = t::DirectTo(t::JumpServer());
  closed.sshPort = t::FreePort();
  struct Case {
    const char* name;
    const char* op;
    std::string args;
    std::string kind;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"refused login", "GetServerInfo", Args({wrongPassword}), "authentication",
       "failed to create SSH executor: failed to dial: "},
      {"refused connection", "ExecuteCommand", Args({closed, "true"}), "connect",
       "failed to dial: "},
      {"failing command", "ExecuteCommand", Args({t::DirectTo(t::JumpServer()), "exit 3"}),
       "command_failed", "failed to run command: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(c.op, c.args);
    ASSERT_FALSE(a.ok);
    EXPECT_THAT(a.payload, StartsWith(c.prefix));
    EXPECT_EQ(failureKindName(a.kind), c.kind) << a.payload;
  }

  // A server whose host key changed since it was first met.
  t::SshdServer server;
  server.Start();
  tesk::ssh::ServerConfig record;
  record.type = "cm";
  record.publicIP = server.host();
  record.sshPort = server.port();
  record.sshUser = t::SshdServer::kUser;
  record.sshPassword = t::SshdServer::kPassword;
  Answer first = Call("GetServerInfo", Args({record}));
  ASSERT_TRUE(first.ok) << first.payload;
  server.Stop();
  server.RegenerateHostKeys();
  server.Start();
  Answer changed = Call("GetServerInfo", Args({record}));
  ASSERT_FALSE(changed.ok);
  EXPECT_THAT(changed.payload, HasSubstr("has changed"));
  EXPECT_EQ(failureKindName(changed.kind), "host_key") << changed.payload;
  server.Stop();
}

TEST(AppOps, ExecuteCommandDeliversOutputAndFailuresAsValidUtf8) {
  auto server = t::DirectTo(t::JumpServer());
  struct Case {
    const char* name;
    std::string command;
    bool ok;
    std::string expected;  // the answer's text for ok, a part of the error text otherwise
  };
  const std::vector<Case> cases = {
      {"plain output", "printf 'a b\\n'", true, "a b\n"},
      // A file in a legacy encoding: "café" in Latin-1 and a lone 0xFF byte.
      {"Latin-1 output", "printf 'caf\\351 \\377'", true, "caf\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"failing command with Latin-1 on stderr", "printf 'd\\351j\\340' >&2; exit 3", false,
       "d\xEF\xBF\xBDj\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("ExecuteCommand", Args({server, c.command}));
    EXPECT_EQ(a.ok, c.ok) << a.payload;
    if (c.ok) {
      EXPECT_EQ(ordered_json::parse(a.payload).get<std::string>(), c.expected);
    } else {
      EXPECT_THAT(a.payload, StartsWith("failed to run command: "));
      EXPECT_THAT(a.payload, HasSubstr(c.expected));
    }
  }
}

// --- The command-line program, run as a separate process. -----------------------------------

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program with `args`, `input` on standard input (not a terminal) and the accounts file
// at `accounts`.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& input,
                   const fs::path& accounts) {
  static bool hung = false;  // once one run hung, the others would too: fail them at once
  if (hung) {
    ADD_FAILURE() << "skipped: an earlier run of tesk-ipchange hung";
    return {};
  }
  // A program that hangs fails its test instead of stalling the whole run.
  auto r = t::runProgram(args, input, {"TESK_ACCOUNTS_FILE=" + accounts.string()},
                         std::chrono::seconds(30));
  hung = r.timedOut;
  return {r.status, std::move(r.out), std::move(r.err)};
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tesk-cli-dir-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunProgram(args, input, dir_ / "accounts.json");
  }
  fs::path dir_;
};

TEST_F(CommandLine, CallsAnswerOnStandardOutputOrFailOnStandardError) {
  const fs::path file = dir_ / "settings.json";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errPart;
  };
  const std::vector<Case> cases = {
      {"greeting", {"call", "Greet", "\"World\""}, 0, "\"Hello World, It's show time!\"\n", ""},
      {"no arguments",
       {"call", "GetDatabaseTables"},
       0,
       "[\"cluster\",\"cluster_server_node\",\"cluster_domain_setting\",\"server_info\"]\n",
       ""},
      {"wrong count", {"call", "Greet"}, 1, "", "Greet: expected 1 argument, got 0\n"},
      {"unknown operation", {"call", "Nope"}, 1, "", "unknown operation \"Nope\"\n"},
      {"argument not JSON", {"call", "Greet", "World"}, 2, "", "argument 1 is not a JSON text"},
      {"no dialog path is a cancel",
       {"call", "SaveConfigToFile", "\"{}\""},
       1,
       "",
       "user cancelled\n"},
      {"dialog path before call",
       {"--dialog-path", file.string(), "call", "SaveConfigToFile", "\"{\\\"a\\\":1}\""},
       0,
       "null\n",
       "File written successfully\n"},
      {"dialog path after call",
       {"call", "--dialog-path", file.string(), "LoadConfigFromFile"},
       0,
       "\"{\\\"a\\\":1}\"\n",
       ""},
      {"no command", {}, 2, "", "usage:"},
      {"unknown command", {"frobnicate"}, 2, "", "usage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, HasSubstr(c.errPart));
  }
  EXPECT_EQ(t::slurp(file), "{\"a\":1}");
}

// Asked to, the program also prints a failure as the window hands it to the page, so a program
// standing in for the window (the browser tests' bridge) passes on the same kind and text. The
// text on standard error and the exit status stay as they are without the option.
TEST_F(CommandLine, FailuresAsThePageReceivesThemWhenAsked) {
  auto closed = t::DirectTo(t::JumpServer());
  closed.sshPort = t::FreePort();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string kind;
    std::string text;  // the whole text, or its start when `whole` is false
    bool whole;
  };
  const std::vector<Case> cases = {
      {"wrong count",
       {"call", "--failure-json", "Greet"},
       "invalid_input",
       "Greet: expected 1 argument, got 0",
       true},
      {"unknown operation",
       {"call", "--failure-json", "Nope"},
       "invalid_input",
       "unknown operation \"Nope\"",
       true},
      {"a cancelled dialog",
       {"call", "--failure-json", "SaveConfigToFile", "\"{}\""},
       "cancelled",
       "user cancelled",
       true},
      {"option after the dialog path",
       {"call", "--dialog-path", (dir_ / "absent.json").string(), "--failure-json",
        "LoadConfigFromFile"},
       "other",
       "failed to read file: ",
       false},
      {"a refused connection",
       {"call", "--failure-json", "ExecuteCommand", ordered_json(closed).dump(), "\"true\""},
       "connect",
       "failed to dial: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
    auto failure = ordered_json::parse(r.out);
    ASSERT_TRUE(failure.is_object()) << r.out;
    EXPECT_EQ(failure.size(), 2u) << r.out;
    EXPECT_EQ(failure.begin().key(), "kind");
    EXPECT_EQ(failure["kind"], c.kind);
    const std::string text = failure["text"].get<std::string>();
    if (c.whole) {
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_THAT(text, StartsWith(c.text));
    }
    // The operator still reads the error on standard error, as without the option.
    EXPECT_THAT(r.err, HasSubstr(text + "\n"));
  }

  // A success answers as it always does.
  Outcome ok = run({"call", "--failure-json", "Greet", "\"World\""});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "\"Hello World, It's show time!\"\n");
}

TEST_F(CommandLine, ServerOperationsFromTheCommandLine) {
  Outcome r = run({"call", "ExecuteCommand", ordered_json(t::DirectTo(t::JumpServer())).dump(),
                   "\"printf 'caf\\\\351'\""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"caf\xEF\xBF\xBD\"\n");

  Outcome test =
      run({"call", "TestSSHConnection", ordered_json(t::DirectTo(t::JumpServer())).dump()});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(ordered_json::parse(test.out)["success"], true);
  EXPECT_THAT(test.err, HasSubstr("[TestConnection] 开始测试连接: "));

  // The record with its password comes through standard input instead of the command line.
  Outcome piped = run({"call", "ExecuteCommand", "-", "\"echo piped\""},
                      ordered_json(t::DirectTo(t::JumpServer())).dump());
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "\"piped\\n\"\n");
  Outcome twice = run({"call", "ExecuteCommand", "-", "-"}, "{}");
  EXPECT_EQ(twice.status, 2);
  EXPECT_THAT(twice.err, HasSubstr("only one argument can come from standard input"));
}

// 300 MiB of output through the page's ExecuteCommand answer an error, and the program's memory
// stays far below what holding them (and copying them on to the page) would take.
TEST_F(CommandLine, EndlessOutputIsBoundedInMemory) {
  Outcome r = run({"call", "ExecuteCommand", ordered_json(t::DirectTo(t::JumpServer())).dump(),
                   "\"head -c 300M /dev/zero\""});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the command's output passed 16 MiB"));
  struct rusage usage {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  // ru_maxrss is in KiB: the largest child this test process has waited for. Holding the output
  // alone would take 300 MiB; AddressSanitizer keeps up to 256 MiB of freed memory in quarantine.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kMostKiB = 320 * 1024;
#else
  constexpr long kMostKiB = 160 * 1024;
#endif
  EXPECT_LT(usage.ru_maxrss, kMostKiB) << "peak resident memory of the program, KiB";
}

// A server file that names a locked key: the pre-check reads the key's passphrase where it reads
// passwords (one line of standard input for a script; no password is asked for a key login),
// logs in with the key, and never prints the passphrase; a wrong one is reported as such.
TEST_F(CommandLine, PreCheckAsksForALockedKeysPassphrase) {
  const std::string phrase = "locked 'key' phrase";
  const fs::path key = dir_ / "id_locked";
  t::Sh(fmt::format("ssh-keygen -q -t ed25519 -C test -N {} -f {} >/dev/null 2>&1",
                    tesk::shellQuote(phrase), key.string()));
  t::SshdOptions keyOnly;
  keyOnly.auth = "publickey";
  t::SshdServer server(keyOnly);
  server.AuthorizeKey(t::Sh("cat " + key.string() + ".pub"));
  server.Start();
  const fs::path file = dir_ / "servers.json";
  std::ofstream(file) << ordered_json{{"cm",
                                       {{"type", "cm"},
                                        {"publicIP", server.host()},
                                        {"sshPort", server.port()},
                                        {"sshUser", t::SshdServer::kUser},
                                        {"sshKeyFile", key.string()}}}}
                             .dump();
  for (const auto& [given, loggedIn] :
       {std::pair{phrase, true}, std::pair{std::string("wrong"), false}}) {
    SCOPED_TRACE(given);
    Outcome r = run({"precheck", "--accept-new-host-keys", "--json", file.string()}, given + "\n");

    EXPECT_EQ((r.out + r.err).find("'key' phrase"), std::string::npos);
    if (loggedIn) {
      EXPECT_EQ(r.out.find("unable to authenticate"), std::string::npos) << r.out;
      // Logged in: the catalogue's checks ran on the server.
      EXPECT_GT(ordered_json::parse(r.out)["servers"]["cm"].value("passedItems", 0), 3) << r.out;
      EXPECT_EQ(r.out.find("cannot use the key file"), std::string::npos) << r.out;
    } else {
      EXPECT_THAT(r.out, HasSubstr("the passphrase is wrong"));
    }
  }
  server.Stop();
}

// A server file that names no server checks nothing, which is no pass.
TEST_F(CommandLine, PreCheckOfNoServerFails) {
  Outcome r = run({"precheck", "--json", "-"}, "{}");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("standard input names no server to pre-check"));
  EXPECT_EQ(r.out.find("\"success\": true"), std::string::npos) << r.out;
}

TEST_F(CommandLine, AccountsAreManagedAndCheckedByLogin) {
  const fs::path accounts = dir_ / "accounts.json";
  Outcome none = run({"call", "Login", "\"alice\"", "\"pw\""});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("tesk-ipchange account add"));

  EXPECT_EQ(run({"account", "add", "alice", "--role", "Administrator"}, "first pass\n").status, 0);
  EXPECT_EQ(run({"account", "add", "bob"}, "bobs pass\n").status, 0);
  EXPECT_EQ(run({"account", "add", "bob"}, "again\n").status, 1);
  EXPECT_EQ(run({"account", "add", "carol", "--role", "Root"}, "x\n").status, 2);
  EXPECT_EQ(run({"account", "add", "carol"}, "").status, 1) << "no password on standard input";

  Outcome list = run({"account", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "alice\tAdministrator\nbob\tUser\n");

  Outcome ok = run({"call", "Login", "\"alice\"", "\"first pass\""});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"username\":\"alice\",\"role\":\"Administrator\"}\n");
  EXPECT_EQ(run({"call", "Login", "\"alice \"", "\"first pass\""}).status, 1);

  EXPECT_EQ(run({"account", "passwd", "bob"}, "second pass\r\n").status, 0);
  EXPECT_EQ(run({"call", "Login", "\"bob\"", "\"bobs pass\""}).status, 1);
  Outcome bob = run({"call", "Login", "\"bob\"", "\"second pass\""});
  EXPECT_EQ(bob.status, 0) << bob.err;
  EXPECT_EQ(run({"account", "passwd", "nobody"}, "x\n").status, 1);

  EXPECT_EQ(run({"account", "remove", "bob"}).status, 0);
  EXPECT_EQ(run({"account", "list"}).out, "alice\tAdministrator\n");

  std::string bytes = t::slurp(accounts);
  for (const char* secret : {"first pass", "bobs pass", "second pass"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
