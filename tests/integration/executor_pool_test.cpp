// Connection reuse against real OpenSSH servers on loopback: one login serves several
// operations, a connection the server ended is replaced once without sending a command twice, a
// changed host key on that reconnect is refused, a cancel ends only its own command, and idle
// connections close.
#include "ssh/executor_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cancel.h"
#include "integration/support/servers.h"
#include "ssh/connection_check.h"
#include "ssh/executor.h"
#include "support/files.h"

using namespace std::chrono_literals;
using tesk::ErrorKind;
using tesk::ssh::NewExecutor;
using tesk::ssh::ServerConfig;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace t = tesk::testing;
namespace ssh = tesk::ssh;

namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

size_t logins(const t::SshdServer& s) { return count(s.Log(), "Accepted password"); }

std::string run(const ServerConfig& server, const std::string& command) {
  auto e = NewExecutor(server);
  if (!e) return "dial: " + e.error().text();
  auto out = (*e)->Execute(command);
  (void)(*e)->Close();
  return out ? *out : "error: " + out.error().text();
}

class ConnectionReuse : public ::testing::Test {
 protected:
  void SetUp() override {
    ssh::closeAllConnections();
    previousIdle_ = ssh::setIdleTimeForTests(60s);
    ssh::setConnectionReuse(true);
  }
  void TearDown() override {
    ssh::setConnectionReuse(false);
    ssh::closeAllConnections();
    ssh::setIdleTimeForTests(previousIdle_);
    ssh::setAnswerLimitForTests(ssh::kOpenFloor);
  }
  std::chrono::milliseconds previousIdle_{};
};

TEST_F(ConnectionReuse, OneLoginServesLaterOperationsAndAnotherPasswordIsAnotherIdentity) {
  t::SshdServer s;
  s.Start();
  const ServerConfig server = t::DirectTo(s);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(run(server, fmt::format("echo run{}", i)), fmt::format("run{}\n", i));
  EXPECT_EQ(logins(s), 1u);
  EXPECT_EQ(s.EstablishedConnections(), 1);  // kept open while idle
  const auto counts = ssh::connectionPoolCounts();
  EXPECT_EQ(counts.open, 1u);
  EXPECT_EQ(counts.inUse, 0u);

  // The open connection is never handed to someone with another password.
  ServerConfig wrong = server;
  wrong.sshPassword = "not the password";
  auto refused = NewExecutor(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Authentication);
  EXPECT_EQ(logins(s), 1u);

  // Several commands at once on one operation's executor share the one connection.
  auto e = NewExecutor(server);
  ASSERT_TRUE(e) << e.error().text();
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [&e, i] {
      auto out = (*e)->Execute(fmt::format("sleep 0.2; echo {}", i));
      return out ? *out : out.error().text();
    }));
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(runs[i].get(), fmt::format("{}\n", i));
  (void)(*e)->Close();
  EXPECT_EQ(logins(s), 1u);
}

TEST_F(ConnectionReuse, ServerSideRestartReconnectsOnceAndSendsTheCommandOnce) {
  t::SshdServer s;
  s.Start();
  const ServerConfig server = t::DirectTo(s);
  ASSERT_EQ(run(server, "echo first"), "first\n");
  // Found out when the next operation takes the connection: the server closed it.
  s.Stop();  // ends the listener and the session of the kept connection
  s.Start();
  EXPECT_EQ(run(server, "echo second"), "second\n");
  EXPECT_EQ(logins(s), 2u);

  // Found out when the command's channel cannot be opened: the operation held the connection
  // while the server went away and came back.
  auto e = NewExecutor(server);
  ASSERT_TRUE(e) << e.error().text();
  s.Stop();
  s.Start();
  const std::string marker = fmt::format("/tmp/tesk-pool-marker-{}", s.port());
  std::remove(marker.c_str());
  auto out = (*e)->Execute("echo once >> " + marker + "; echo done");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "done\n");
  EXPECT_EQ(t::slurp(marker), "once\n");
  std::remove(marker.c_str());
  (void)(*e)->Close();
  EXPECT_EQ(logins(s), 3u);
  EXPECT_EQ(ssh::connectionPoolCounts().open, 1u);

  // The same when a command names sudo, so that the connection's first look at how sudo takes
  // its password is what meets the closed connection: replaced too. (What sudo then says on
  // this machine does not matter here.)
  auto bySudo = NewExecutor(server);
  ASSERT_TRUE(bySudo) << bySudo.error().text();
  s.Stop();
  s.Start();
  auto probed = (*bySudo)->Execute("command -v sudo >/dev/null; echo ran");
  if (!probed) {
    EXPECT_THAT(probed.error().text(), Not(HasSubstr("failed to create session")));
  }
  (void)(*bySudo)->Close();
  EXPECT_EQ(logins(s), 4u);
}

TEST_F(ConnectionReuse, ChangedHostKeyOnReconnectIsRefused) {
  t::SshdServer s;
  s.Start();
  const ServerConfig server = t::DirectTo(s);
  auto e = NewExecutor(server);
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE((*e)->Execute("true"));
  s.Stop();
  s.RegenerateHostKeys();
  s.Start();
  const auto expectRefused = [&](const tesk::Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::HostKey);
    EXPECT_THAT(error.text(), StartsWith("failed to dial: "));
    EXPECT_THAT(error.text(), HasSubstr("host key of " + s.address() + " has changed"));
  };
  auto out = (*e)->Execute("echo never");  // the reconnect behind a held connection
  ASSERT_FALSE(out);
  expectRefused(out.error());
  (void)(*e)->Close();
  auto again = NewExecutor(server);  // and the one behind a new operation
  ASSERT_FALSE(again);
  expectRefused(again.error());
  EXPECT_EQ(logins(s), 1u);  // nothing logged in to the impostor
  EXPECT_EQ(ssh::connectionPoolCounts().open, 0u);
}

TEST_F(ConnectionReuse, ServerGoneFailsAsADialWouldAndALiveServerIsNotRedialled) {
  t::SshdServer s;
  s.Start();
  const ServerConfig server = t::DirectTo(s);
  auto e = NewExecutor(server);
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->Execute("true"));
  s.Stop();
  auto out = (*e)->Execute("echo never");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().text(), StartsWith("failed to dial: dial tcp " + s.address()));
  EXPECT_EQ(out.error().kind(), ErrorKind::ConnectionRefused);
  // Replaced once per operation: the next command of the same operation does not dial again.
  auto again = (*e)->Execute("echo never");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::NotConnected);
  (void)(*e)->Close();
  // A new operation meets exactly what a dial without reuse meets.
  auto later = NewExecutor(server);
  auto plain = ssh::detail::dialExecutor(server);
  ASSERT_FALSE(later);
  ASSERT_FALSE(plain);
  EXPECT_EQ(later.error().text(), plain.error().text());

  // A command that fails on a live connection is the command's failure, not a reason to redial.
  s.Start();
  const size_t before = logins(s);
  ASSERT_EQ(run(server, "echo back"), "back\n");
  EXPECT_THAT(run(server, "exit 3"), StartsWith("error: "));
  EXPECT_EQ(logins(s), before + 1);
}

TEST_F(ConnectionReuse, AnIdleConnectionWhoseServerFellSilentIsReplacedBeforeItIsHandedOn) {
  ssh::setAnswerLimitForTests(2s);
  t::SshdServer s;
  s.Start();
  const ServerConfig server = t::DirectTo(s);
  ASSERT_EQ(run(server, "echo first"), "first\n");
  // The kept connection's server processes stop answering while its socket stays open, as
  // behind a cut link; the listener still takes new logins.
  const std::string sessions =
      fmt::format("for c in $(pgrep -P {0}); do echo $c; pgrep -P $c; done", s.pid());
  t::Sh(fmt::format("kill -STOP $({})", sessions));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run(server, "echo second"), "second\n");
  EXPECT_EQ(logins(s), 2u);
  t::Sh(fmt::format("kill -CONT $({}) 2>/dev/null; true", sessions));
}

// Each operation below takes the kept connection after it sat idle; the server's log counts the
// sessions opened. Whatever proves the kept connection alive, and the look at how the server's
// sudo takes its password, must travel in the session the command needs anyway.
TEST_F(ConnectionReuse, AnOperationOnAKeptConnectionOpensOnlyItsCommandsSessions) {
  t::SshdServer s(t::SshdOptions{.logLevel = "DEBUG1", .sudoAsksNothing = true});
  s.Start();
  const ServerConfig server = t::DirectTo(s);
  const auto sessions = [&] { return count(s.Log(), "ctype session"); };
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    std::vector<std::string> outputs;
  };
  const Case cases[] = {
      {"the dial's own first command", {"echo first"}, {"first\n"}},
      {"a kept connection's command", {"echo second"}, {"second\n"}},
      {"the connection's first sudo", {"sudo echo third"}, {"third\n"}},
      {"sudo again, and a command that fails", {"sudo echo fourth", "exit 3"}, {"fourth\n", ""}},
      {"a command that reads its input", {"sudo cat"}, {"given\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = sessions();
    auto e = NewExecutor(server);
    ASSERT_TRUE(e) << e.error().text();
    for (size_t i = 0; i < c.commands.size(); ++i) {
      auto out = (*e)->ExecuteWith(
          c.commands[i],
          ssh::CommandOptions::WithInput(c.commands[i] == "sudo cat" ? "given\n" : ""));
      if (c.outputs[i].empty()) {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(),
                  "failed to run command: Process exited with status 3, stderr: ");
      } else {
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(*out, c.outputs[i]);
      }
    }
    (void)(*e)->Close();
    EXPECT_EQ(sessions() - before, c.commands.size());
  }
  EXPECT_EQ(logins(s), 1u);
  EXPECT_FALSE((*NewExecutor(server))->GivesSudoPassword());
}

TEST_F(ConnectionReuse, ACancelEndsOnlyItsOwnCommand) {
  t::SshdServer s;
  s.Start();
  const ServerConfig server = t::DirectTo(s);
  ASSERT_EQ(run(server, "echo first"), "first\n");

  auto token = std::make_shared<tesk::CancelToken>();
  std::promise<void> started;
  auto cancelled = std::async(std::launch::async, [&] {
    tesk::ScopedCancel scope(token);
    auto e = NewExecutor(server);
    if (!e) return e.error().text();
    started.set_value();
    auto out = (*e)->Execute("sleep 30; echo late");
    return out ? *out : out.error().text();
  });
  auto other = std::async(std::launch::async, [&] { return run(server, "sleep 2; echo other"); });
  started.get_future().wait();
  std::this_thread::sleep_for(300ms);
  token->cancel();
  EXPECT_THAT(cancelled.get(), HasSubstr(tesk::kCancelledText));
  EXPECT_EQ(other.get(), "other\n");
  EXPECT_EQ(run(server, "echo after"), "after\n");
  EXPECT_EQ(logins(s), 1u);
  EXPECT_EQ(s.EstablishedConnections(), 1);
}

TEST_F(ConnectionReuse, IdleConnectionsCloseAfterTheIdleTimeAndOnRequest) {
  t::SshdServer s;
  s.Start();
  const ServerConfig server = t::DirectTo(s);
  ssh::setIdleTimeForTests(300ms);
  ASSERT_EQ(run(server, "echo first"), "first\n");
  for (int i = 0; i < 250 && ssh::connectionPoolCounts().open > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ssh::connectionPoolCounts().open, 0u);
  for (int i = 0; i < 250 && s.EstablishedConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.EstablishedConnections(), 0);

  // Held by an operation, a connection stays open past the idle time; closing the idle ones
  // leaves it alone, and it closes at once when let go after that.
  ssh::setIdleTimeForTests(60s);
  auto e = NewExecutor(server);
  ASSERT_TRUE(e);
  ssh::closeIdleConnections();
  ASSERT_EQ(ssh::connectionPoolCounts().inUse, 1u);
  auto out = (*e)->Execute("echo held");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "held\n");
  (void)(*e)->Close();
  ssh::closeIdleConnections();
  EXPECT_EQ(ssh::connectionPoolCounts().open, 0u);
  for (int i = 0; i < 250 && s.EstablishedConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.EstablishedConnections(), 0);
}

TEST_F(ConnectionReuse, TheHubsConnectionThroughItsJumpHostIsReusedAndTheTestDialsAfresh) {
  const ServerConfig hub = t::HubBehind(t::JumpServer(), t::TargetServer());
  const size_t jumpBefore = logins(t::JumpServer());
  const size_t targetBefore = logins(t::TargetServer());
  EXPECT_EQ(run(hub, "echo one"), "one\n");
  EXPECT_EQ(run(hub, "echo two"), "two\n");
  EXPECT_EQ(logins(t::JumpServer()), jumpBefore + 1);
  EXPECT_EQ(logins(t::TargetServer()), targetBefore + 1);

  // The connection test logs in again and reports the host key it met.
  const auto result = ssh::TestConnection(hub);
  EXPECT_TRUE(result.success) << result.error;
  ASSERT_TRUE(result.hostKey.has_value());
  EXPECT_EQ(logins(t::TargetServer()), targetBefore + 2);
  // Its connection then serves the next operation.
  EXPECT_EQ(run(hub, "echo three"), "three\n");
  EXPECT_EQ(logins(t::TargetServer()), targetBefore + 2);
  EXPECT_EQ(ssh::connectionPoolCounts().open, 1u);
}

}  // namespace
