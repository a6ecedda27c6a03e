// The Hub's executor: a target reached through a jump host, against two real sshd processes.
#include "ssh/jump_host_client.h"

#include <chrono>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/support/echo_server.h"
#include "integration/support/servers.h"

using namespace std::chrono_literals;
using tesk::ssh::JumpHostClient;
using tesk::ssh::NewExecutor;
using tesk::ssh::ServerConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace t = tesk::testing;

namespace {

// Connections to the jump host take a moment to be torn down on the server side.
int SettledConnections(const t::SshdServer& s) {
  // Polls for at most about two seconds (100 waits of 20 ms) and returns the last count, so a
  // caller comparing it with 0 fails with the number still open. A count that is already 0 returns
  // without a wait.
  int n = s.EstablishedConnections();
  for (int i = 0; i < 100 && n > 0; ++i) {
    std::this_thread::sleep_for(20ms);
    n = s.EstablishedConnections();
  }
  return n;
}

// A `targetPort` of 0 selects the shared target's own port. A failed connection is recorded with
// EXPECT, because ASSERT cannot be used in a function that returns a value; the caller then gets
// nullptr and has to check it before use.
std::unique_ptr<JumpHostClient> ConnectHub(
    int targetPort = 0, const std::string& targetPassword = t::SshdServer::kPassword) {
  const auto& j = t::JumpServer();
  const auto& tg = t::TargetServer();
  auto c = JumpHostClient::NewJumpHostClient(
      j.host(), j.port(), t::SshdServer::kUser, t::SshdServer::kPassword, tg.host(),
      targetPort ? targetPort : tg.port(), t::SshdServer::kUser, targetPassword);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

TEST(JumpHost, HubIsReachedThroughTheJumpHostAtItsPrivateAddress) {
  const auto& tg = t::TargetServer();
  auto e = NewExecutor(t::HubBehind(t::JumpServer(), tg));
  ASSERT_TRUE(e) << e.error().text();
  // The target sees the connection arriving at its private address...
  auto where = (*e)->Execute("echo $SSH_CONNECTION");
  ASSERT_TRUE(where) << where.error().text();
  // SSH_CONNECTION holds client address, client port, server address and server port, separated by
  // spaces. The leading space ties the match to the server pair at the end.
  EXPECT_THAT(*where, HasSubstr(" " + tg.host() + " " + std::to_string(tg.port())));
  // ...and the jump host logged the channel it opened for it.
  EXPECT_THAT(t::JumpServer().Log(),
              HasSubstr("target " + tg.host() + " port " + std::to_string(tg.port())));
  EXPECT_TRUE((*e)->Test());
  auto failed = (*e)->Execute("echo nope >&2; exit 4");
  ASSERT_FALSE(failed);
  // The remote stderr is carried unchanged into the message, including the newline that `echo`
  // wrote.
  EXPECT_EQ(failed.error().text(),
            "failed to run command: Process exited with status 4, stderr: nope\n");
  auto slow = (*e)->ExecuteWithTimeout("sleep 302", 1s);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "command timeout after 1s");
  auto info = (*e)->GetHostInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size(), 3u);
  // Closed explicitly while the executor still exists, so the count below measures Close() and not
  // the destructor.
  EXPECT_TRUE((*e)->Close());
  EXPECT_EQ(SettledConnections(t::JumpServer()), 0);
}

TEST(JumpHost, CapitalHubIsDialledDirectly) {
  ServerConfig hub = t::HubBehind(t::JumpServer(), t::TargetServer());
  // Only the type changes and the jump host stays configured, so the dial error for the public
  // address shows that the type decided the route.
  hub.type = "Hub";
  auto e = NewExecutor(hub);
  ASSERT_FALSE(e);
  // Straight to the (dead) public address, never through the jump host.
  EXPECT_THAT(e.error().text(), StartsWith("failed to dial: dial tcp 127.0.0.9:"));
}

TEST(JumpHost, HubWithoutJumpHostIsDialledDirectly) {
  ServerConfig hub = t::HubBehind(t::JumpServer(), t::TargetServer());
  // Without a public address as well, the config has to be reachable by what remains in it.
  hub.jumpHost.reset();
  hub.publicIP.clear();
  auto e = NewExecutor(hub);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE((*e)->Test());
}

TEST(JumpHost, FailuresNameTheirStageAndLeaveNothingOpen) {
  const auto& j = t::JumpServer();
  const auto& tg = t::TargetServer();
  // Both ports must have no listener when they are dialled; one stands for a dead target, the
  // other for a dead jump host.
  const int closedTargetPort = t::FreePort(tg.host());
  const int closedJumpPort = t::FreePort();
  // Hosts and user are the same for each case; a case varies the ports and passwords and names the
  // message prefix of the stage that should fail.
  struct Case {
    const char* name;
    int jumpPort;
    std::string jumpPassword;
    int targetPort;
    std::string targetPassword;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"wrong hub password", j.port(), t::SshdServer::kPassword, tg.port(), "wrong",
       "failed to create SSH connection to target: "},
      {"target unreachable from the jump host", j.port(), t::SshdServer::kPassword,
       closedTargetPort, t::SshdServer::kPassword,
       "failed to dial target " + tg.host() + ":" + std::to_string(closedTargetPort) +
           " through jumphost: "},
      {"wrong jump password", j.port(), "wrong", tg.port(), t::SshdServer::kPassword,
       "failed to connect to jumphost " + j.address() + ": "},
      {"jump host down", closedJumpPort, t::SshdServer::kPassword, tg.port(),
       t::SshdServer::kPassword,
       "failed to connect to jumphost 127.0.0.1:" + std::to_string(closedJumpPort) + ": "},
  };
  // Starts from zero, so a connection left by an earlier test is not blamed on the first case.
  ASSERT_EQ(SettledConnections(j), 0);
  for (const auto& c : cases) {
    auto r = JumpHostClient::NewJumpHostClient(j.host(), c.jumpPort, t::SshdServer::kUser,
                                               c.jumpPassword, tg.host(), c.targetPort,
                                               t::SshdServer::kUser, c.targetPassword);
    ASSERT_FALSE(r) << c.name;
    // Only the prefix is compared, since the rest of the text is the underlying cause.
    EXPECT_THAT(r.error().text(), StartsWith(c.prefix)) << c.name;
    // In the first two cases the jump host has already accepted the login when the target stage
    // fails, so the factory has to close that connection itself before it returns the error.
    EXPECT_EQ(SettledConnections(j), 0)
        << c.name << ": a connection to the jump host was left open";
    EXPECT_EQ(SettledConnections(tg), 0) << c.name << ": a connection to the target was left open";
  }
}

TEST(JumpHost, CloseEndsBothAndReportsTheTargetsErrorFirst) {
  auto c = ConnectHub();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->IsJumpHostConnected());
  EXPECT_TRUE(c->IsTargetConnected());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(SettledConnections(t::JumpServer()), 0);
  EXPECT_EQ(SettledConnections(t::TargetServer()), 0);
  EXPECT_FALSE(c->IsJumpHostConnected());
  EXPECT_FALSE(c->IsTargetConnected());
  // A second Close() is an error and not a silent success, and a closed client refuses commands
  // until Reconnect() revives the same object.
  auto again = c->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "ssh: connection already closed");
  auto after = c->Execute("true");
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().text(), StartsWith("failed to create session: "));
  ASSERT_TRUE(c->Reconnect());
  // With value_or a failed run shows up as a mismatch with the empty string instead of reading a
  // value that is not there.
  EXPECT_EQ(c->Execute("echo again").value_or(""), "again\n");
}

TEST(JumpHost, LostJumpConnectionIsReportedByTest) {
  auto c = ConnectHub();
  ASSERT_TRUE(c);
  // Drop every connection the jump host serves: its per-connection processes and their children.
  const std::string master = std::to_string(t::JumpServer().pid());
  // Children are killed before their parent: once the parent is dead they are reparented and
  // `pkill -P` no longer finds them. The master process itself survives, so Reconnect() below has
  // something to dial.
  t::Sh("for p in $(pgrep -P " + master + "); do pkill -KILL -P $p; kill -KILL $p; done");
  std::this_thread::sleep_for(200ms);
  auto st = c->Test();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "jumphost connection lost");
  auto r = c->Reconnect();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(c->Test());
}

TEST(JumpHost, CommandsOnTheJumpHostItself) {
  auto c = ConnectHub();
  ASSERT_TRUE(c);
  // Field 3 of SSH_CONNECTION is the address the server was reached at, so the jump host's own
  // address proves the command did not run on the target.
  EXPECT_EQ(c->ExecuteOnJumpHost("echo $SSH_CONNECTION | cut -d' ' -f3").value_or(""),
            t::JumpServer().host() + "\n");
  auto bad = c->ExecuteOnJumpHost("echo jfail >&2; exit 5");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "failed to run command on jumphost: Process exited with status 5, stderr: jfail\n");
}

TEST(JumpHost, ConcurrentCommandsOnTheHub) {
  auto c = ConnectHub();
  ASSERT_TRUE(c);
  // Declared after `c`, so it is destroyed first; futures from std::async wait for their task, and
  // no task outlives the client it uses.
  std::vector<std::future<tesk::Result<std::string>>> runs;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by copy because the loop changes it while the tasks run.
    runs.push_back(std::async(std::launch::async, [&, i] {
      // The sleep makes the eight commands overlap. Each prints 100000 copies of its own letter,
      // so output mixed between sessions would show.
      return c->Execute("sleep 0.2; head -c 100000 /dev/zero | tr '\\0' " +
                        std::string(1, char('a' + i)));
    }));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, std::string(100000, char('a' + i)));
  }
}

TEST(JumpHost, PortForwardCarriesBytesBothWays) {
  t::EchoServer echo;
  auto c = ConnectHub();
  ASSERT_TRUE(c);
  // Port 0 lets the system choose a free one; Address() tells which.
  auto l = c->CreatePortForward("127.0.0.1:0", echo.address());
  ASSERT_TRUE(l) << l.error().text();
  std::string payload(150000, 'y');
  // Fills the payload with a pattern that runs through all 256 byte values before repeating, as 13
  // is odd: index 20 gives 260, stored as 4. Zero bytes and line ends are thus covered.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
  EXPECT_EQ(t::Exchange((*l)->Address(), payload), payload);
  EXPECT_EQ(t::Exchange((*l)->Address(), "ping"), "ping");
  // Unlike the direct tunnel, a forward ends as soon as either direction ends: after our
  // half-close nothing more is owed to us, so at most a prefix of the echo comes back.
  auto got = t::RoundTrip((*l)->Address(), payload);
  EXPECT_EQ(got, payload.substr(0, got.size())) << "bytes arrived altered";
  auto bad = c->CreatePortForward("256.1.1.1:0", echo.address());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("failed to listen on 256.1.1.1:0: "));
}

TEST(JumpHost, SeveralMebibytesArriveIntact) {
  auto c = ConnectHub();
  ASSERT_TRUE(c);
  // Target to us, inside the carried connection: a file made on the Hub, its checksum taken
  // there, its bytes read here.
  auto made = c->Execute("f=$(mktemp) && head -c 8388608 /dev/urandom > \"$f\" && echo \"$f\"");
  ASSERT_TRUE(made) << made.error().text();
  // Cuts the newline that `echo` added, so the name can be put inside the commands below.
  const std::string file = made->substr(0, made->find('\n'));
  auto sum = c->Execute("sha256sum < " + file + " | cut -d' ' -f1");
  auto bytes = c->Execute("cat " + file);
  (void)c->Execute("rm -f " + file);
  // Checked only after the remote file is removed, because a failing ASSERT leaves the test at
  // once.
  ASSERT_TRUE(sum) << sum.error().text();
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(bytes->size(), 8388608u);
  // `cut` keeps the newline after the digest, so one is added to the local side.
  EXPECT_EQ(t::Sha256Hex(*bytes) + "\n", *sum);

  // Both ways through a forward of the jump host.
  t::EchoServer echo;
  auto l = c->CreatePortForward("127.0.0.1:0", echo.address());
  ASSERT_TRUE(l) << l.error().text();
  const std::string payload = t::RandomBytes(8 << 20, 13);
  const std::string back = t::Exchange((*l)->Address(), payload);
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_EQ(t::Sha256Hex(back), t::Sha256Hex(payload));
}

// A far end that stops reading for longer than the jump connection's 10-second limit: every byte
// must still arrive once it reads again, none dropped while the sender waited.
TEST(JumpHost, ForwardWaitsOutAStalledFarEndWithoutLosingBytes) {
  auto c = ConnectHub();
  ASSERT_TRUE(c);
  t::SlowSink sink(12s);
  auto l = c->CreatePortForward("127.0.0.1:0", sink.address());
  ASSERT_TRUE(l) << l.error().text();
  // More than the far end's window and socket buffers hold, so the sender really has to wait.
  const std::string payload = t::RandomBytes(32 << 20, 21);
  const int fd = t::ConnectTo((*l)->Address());
  ASSERT_GE(fd, 0);
  for (size_t sent = 0; sent < payload.size();) {
    // send() may take only part of the rest, so the loop advances by what was accepted.
    // MSG_NOSIGNAL turns a dropped connection into an error return instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "the forward dropped the connection after " << sent << " bytes";
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Read after the half-close, which marks the end of the stream, and before the socket is closed.
  const std::string got = sink.Received();
  ::close(fd);
  EXPECT_EQ(got.size(), payload.size());
  // Comparing digests keeps a failure from printing both 32 MiB strings.
  EXPECT_EQ(t::Sha256Hex(got), t::Sha256Hex(payload));
}

}  // namespace
