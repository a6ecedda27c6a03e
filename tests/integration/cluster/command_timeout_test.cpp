// A command that never ends must not hold a step forever: ExecuteWithTimeout gives up after its
// limit and kills the remote command, here on the Hub behind its jump host.
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/cancel.h"
#include "integration/cluster/sim_cluster.h"
#include "ssh/executor.h"

namespace tesk::cluster {
namespace {

using namespace std::chrono_literals;

// The hang knob replaces the command with a script that execs a day-long sleep.
constexpr const char* kHungProcess = "sleep 86400";

// `uname` hangs on the Hub, reached through a connection of the test's own.
class CommandTimeout : public SimClusterTest {
 protected:
  void SetUp() override {
    SimClusterTest::SetUp();
    ASSERT_TRUE(clusterCommand({"hang", "hub", "uname"}));
    auto connected = connect("hub");
    ASSERT_TRUE(connected.has_value()) << connected.error().text();
    hub_ = std::move(*connected);
  }
  void TearDown() override { EXPECT_TRUE(clusterCommand({"unhang", "hub", "uname"})); }

  std::unique_ptr<ssh::Executor> hub_;
  // `pgrep -f` would find itself; the bracket keeps the pattern from matching its own line.
  const std::string look = "ps -eo args | grep -c '^[s]leep 86400' || true";
};

TEST_F(CommandTimeout, HungCommandOnTheHubEndsAndIsKilled) {
  ssh::Executor& e = *hub_;

  auto hung = std::async(std::launch::async, [&] { return e.ExecuteWithTimeout("uname -r", 2s); });
  // While it hangs, a second session on the same connection sees the process.
  std::this_thread::sleep_for(1s);
  auto during = e.Execute(look);
  ASSERT_TRUE(during.has_value()) << during.error().text();
  EXPECT_EQ(*during, "1\n") << "the hung command is not running as " << kHungProcess;

  auto r = hung.get();
  ASSERT_FALSE(r.has_value()) << "the hung command answered: " << *r;
  EXPECT_EQ(r.error().text(), "command timeout after 2s");
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);

  // The kill takes effect on the server a moment after the client stops waiting.
  std::string after;
  for (int i = 0; i < 20; ++i) {
    auto a = e.Execute(look);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    after = *a;
    if (after == "0\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after, "0\n") << "the hung process outlived the timeout";

  // The connection itself is still usable after a timeout.
  auto name = e.Execute("hostname");
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(*name, "hub\n");
}

// A link that goes silent under a running command (the cable between the SBC and the Hub cut,
// its packets dropped) fails the command as a lost connection within the bounds, instead of
// holding the step for ever; the connection is given up on, and a new one works once the link
// is back.
TEST_F(CommandTimeout, ACutLinkUnderAHubCommandFailsItAsALostConnection) {
  ssh::CommandLimits l;
  l.quiet = 1s;
  l.answer = 2s;
  const ssh::CommandLimits before = ssh::setCommandLimitsForTests(l);
  auto hung = std::async(std::launch::async, [&] { return hub_->Execute("uname -r"); });
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(clusterCommand({"link", "sbc-hub", "cut"}));
  const bool ended = hung.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(clusterCommand({"link", "sbc-hub", "restore"}));
  ssh::setCommandLimitsForTests(before);
  ASSERT_TRUE(ended) << "the command still waits on a cut link after 20 s";
  auto r = hung.get();
  ASSERT_FALSE(r.has_value()) << "the hung command answered: " << *r;
  EXPECT_EQ(r.error().kind(), ErrorKind::Unreachable);
  EXPECT_TRUE(r.error().text().starts_with(
      "failed to run command: ssh: the server stopped answering: nothing came back for "))
      << r.error().text();
  EXPECT_FALSE(hub_->StillOpen());

  auto again = connect("hub");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  auto name = (*again)->Execute("hostname");
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(*name, "hub\n");
}

// Through sudo the hung command runs as root, out of reach of the KILL that SSH delivers for the
// login user; a time-out and an operator's cancel must end it all the same, and nothing else.
TEST_F(CommandTimeout, HungSudoCommandIsEndedByATimeOutAndByACancel) {
  ssh::Executor& e = *hub_;
  auto count = [&] {
    auto a = e.Execute(look);
    return a ? *a : "? " + a.error().text();
  };
  // A bystander started by an earlier run of the same connection, also in a session of its own
  // and as root: it must outlive the ends below.
  ASSERT_TRUE(e.Execute("sudo sh -c 'setsid sleep 86401 >/dev/null 2>&1 < /dev/null &'"));
  const std::string bystander = "ps -eo args | grep -c '^[s]leep 86401' || true";

  for (const bool byCancel : {false, true}) {
    SCOPED_TRACE(byCancel ? "cancel" : "time-out");
    auto token = std::make_shared<CancelToken>();
    auto hung = std::async(std::launch::async, [&] {
      ScopedCancel scope(token);
      return e.ExecuteWithTimeout("sudo uname -r", byCancel ? 300s : 2s);
    });
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(), "1\n") << "the hung command is not running";
    if (byCancel) token->cancel();
    auto r = hung.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), byCancel ? ErrorKind::Cancelled : ErrorKind::Timeout);
    std::string after;
    for (int i = 0; i < 30 && (after = count()) != "0\n"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(after, "0\n") << "the hung sudo command outlived the "
                            << (byCancel ? "cancel" : "time-out");
    EXPECT_EQ(e.Execute(bystander).value_or("?"), "1\n") << "another session was ended too";
  }
  EXPECT_TRUE(e.Execute("sudo pkill -f '^sleep 86401' || true"));
}

// What a step starts on purpose outlives a cancel of the step: a daemon that made a session of
// its own lives, while the command itself and what stayed in its session (nohup included) end.
// Through sudo with and without a terminal: in one, sudo runs the command in a session of its
// own (use_pty), which is the command's and must end with it.
TEST_F(CommandTimeout, ACancelEndsTheCommandButNotTheDaemonItStarted) {
  ssh::Executor& e = *hub_;
  // How many processes run exactly `args`; the bracket keeps the pattern from matching the
  // grep's own line.
  auto count = [&](const std::string& args) {
    auto a = e.Execute("ps -eo args | grep -c '^[" + args.substr(0, 1) + "]" + args.substr(1) +
                       "$' || true");
    return a ? *a : "? " + a.error().text();
  };
  const std::string starts =
      "setsid sleep 86403 </dev/null >/dev/null 2>&1 & nohup sleep 86404 >/dev/null 2>&1 & ";
  struct Case {
    const char* name;
    std::string command;
  };
  const Case cases[] = {
      {"sudo without a terminal",
       "sudo sh -c 'setsid sleep 86403 </dev/null >/dev/null 2>&1 & exec sleep 300'"},
      {"sudo without a terminal, nohup too", "sudo sh -c '" + starts + "exec sleep 300'"},
      {"sudo in a terminal, so in a pty session of its own",
       "script -qec \"sudo sh -c '" + starts + "exec sleep 300'\" /dev/null"},
      {"the login user", starts + "sleep 300"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto token = std::make_shared<CancelToken>();
    auto run = std::async(std::launch::async, [&] {
      ScopedCancel scope(token);
      return e.ExecuteWithTimeout(k.command, 300s);
    });
    std::string started, daemon;
    for (int i = 0; i < 50; ++i) {
      started = count("sleep 300");
      daemon = count("sleep 86403");
      if (started == "1\n" && daemon == "1\n") break;
      std::this_thread::sleep_for(100ms);
    }
    token->cancel();
    auto r = run.get();
    ASSERT_EQ(started, "1\n") << "the command did not start";
    ASSERT_EQ(daemon, "1\n") << "the daemon did not start";
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);

    std::string after;
    for (int i = 0; i < 30 && (after = count("sleep 300")) != "0\n"; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(after, "0\n") << "the command outlived the cancel";
    EXPECT_EQ(count("sleep 86404"), "0\n") << "what stayed in the command's session outlived it";
    EXPECT_EQ(count("sleep 86403"), "1\n") << "the daemon the command started was ended";
    EXPECT_TRUE(e.Execute("sudo pkill -f '^sleep 8640[34]$'; true"));
  }
}

}  // namespace
}  // namespace tesk::cluster
