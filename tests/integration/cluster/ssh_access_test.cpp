// Reaching the four servers with the tool's own executors: CM, SBC and Proxy directly at their new
// addresses, the Hub only through the SBC, and the failures an operator meets on the way.
#include <sys/utsname.h>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "integration/cluster/sim_cluster.h"
#include "ssh/connection_check.h"

namespace tesk::cluster {
namespace {

using namespace std::chrono_literals;

// The servers' root is an overlay over the machine's, so they report the machine's system.
std::string machineOsName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string v = line.substr(12);
      std::erase(v, '"');
      return v;
    }
  }
  return "";
}

std::string machineKernel() {
  struct utsname u {};
  ::uname(&u);
  return u.release;
}

class SshAccess : public SimClusterTest {};

TEST_F(SshAccess, ConnectionTestSucceedsOnEveryServerWithItsHostFacts) {
  for (const char* name : {"cm", "sbc", "proxy", "hub"}) {
    SCOPED_TRACE(name);
    auto r = ssh::TestConnection(serverConfig(name));
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.message, "SSH connection successful");
    EXPECT_EQ(r.error, "");
    // Each command's own line break stays in, so every entry ends in two.
    EXPECT_EQ(r.details, "Hostname: " + std::string(name) + "\n\nOS: " + machineOsName() +
                             "\n\nKernel: " + machineKernel() + "\n\n");
  }
}

TEST_F(SshAccess, HubIsNotReachableDirectlyAtItsPrivateAddress) {
  // The Hub record as it would be without its jump host: dialled at its private address, which
  // the machine rejects at once instead of waiting for the connect timeout.
  ssh::ServerConfig direct = hubServer();
  direct.jumpHost.reset();
  const auto start = std::chrono::steady_clock::now();
  auto e = ssh::NewExecutor(direct);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(e.has_value()) << "the Hub answered at its private address";
  EXPECT_TRUE(e.error().text().starts_with("failed to dial: dial tcp " +
                                           sim().server("hub").privateIP + ":1022: "))
      << e.error().text();
  EXPECT_NE(e.error().text().find("No route to host"), std::string::npos) << e.error().text();
  EXPECT_LT(took, 10s) << "a rejected route should fail at once, not after the connect timeout";

  auto r = ssh::TestConnection(direct);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Failed to create SSH connection");
  EXPECT_EQ(r.details, "");
}

TEST_F(SshAccess, HubAnswersThroughTheSbcAsJumpHost) {
  auto hub = connect("hub");
  ASSERT_TRUE(hub.has_value()) << hub.error().text();
  auto name = (*hub)->Execute("hostname");
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(*name, "hub\n");
  // The commands really run on the Hub: its own private address, not the SBC's.
  auto addr = (*hub)->Execute("ip -4 -o addr show dev eth1");
  ASSERT_TRUE(addr.has_value()) << addr.error().text();
  EXPECT_NE(addr->find(" " + sim().server("hub").privateIP + "/"), std::string::npos) << *addr;
  EXPECT_TRUE((*hub)->Close().has_value());
}

TEST_F(SshAccess, CutSbcHubLinkFailsTheHubAndRestoringItHeals) {
  ASSERT_TRUE(clusterCommand({"link", "sbc-hub", "cut"}));
  auto cut = connect("hub");
  ASSERT_FALSE(cut.has_value()) << "the Hub answered over a cut link";
  const SimServer& hub = sim().server("hub");
  EXPECT_TRUE(cut.error().text().starts_with("failed to dial target " + hub.privateIP + ":" +
                                             std::to_string(hub.sshPort) + " through jumphost: "))
      << cut.error().text();
  // The SBC itself is still fine: only its link to the Hub is gone.
  auto sbc = connect("sbc");
  ASSERT_TRUE(sbc.has_value()) << sbc.error().text();

  auto r = ssh::TestConnection(hubServer());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Failed to create SSH connection");
  EXPECT_EQ(r.error, cut.error().text());

  ASSERT_TRUE(clusterCommand({"link", "sbc-hub", "restore"}));
  auto healed = connect("hub");
  ASSERT_TRUE(healed.has_value()) << healed.error().text();
  auto name = (*healed)->Execute("hostname");
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(*name, "hub\n");
}

struct HostKeyCase {
  const char* server;
  std::string expectedStart;  // the refusal as the tool reports it
};

TEST_F(SshAccess, RegeneratedHostKeyIsRefused) {
  const HostKeyCase cases[] = {
      {"proxy", "failed to dial: host key verification failed: the host key of " +
                    sim().server("proxy").newPublicIP + ":1022 has changed"},
      // The Hub's key is checked under the jump host's address and the one the jump host dials.
      {"hub",
       "failed to create SSH connection to target: host key verification failed: the host key of " +
           sim().server("sbc").newPublicIP + ":1022/" + sim().server("hub").privateIP +
           ":1022 has changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // The first login records the key; only a later, different one can be refused.
    auto first = connect(c.server);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    (void)(*first)->Close();

    ASSERT_TRUE(clusterCommand({"hostkey", c.server}));
    auto refused = connect(c.server);
    ASSERT_FALSE(refused.has_value()) << "a changed host key was accepted";
    EXPECT_EQ(refused.error().kind(), ErrorKind::HostKey);
    EXPECT_TRUE(refused.error().text().starts_with(c.expectedStart)) << refused.error().text();

    // Reset puts the seed keys back, which the known-hosts file still holds.
    ASSERT_TRUE(clusterCommand({"reset", c.server}));
    auto again = connect(c.server);
    EXPECT_TRUE(again.has_value()) << again.error().text();
  }
}

TEST_F(SshAccess, StoppedSshdRefusesTheConnection) {
  ASSERT_TRUE(clusterCommand({"sshd", "cm", "stop"}));
  auto refused = connect("cm");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConnectionRefused) << refused.error().text();
  EXPECT_TRUE(refused.error().text().starts_with("failed to dial: dial tcp " +
                                                 sim().server("cm").newPublicIP + ":1022: "))
      << refused.error().text();
  ASSERT_TRUE(clusterCommand({"sshd", "cm", "start"}));
  auto back = connect("cm");
  EXPECT_TRUE(back.has_value()) << back.error().text();
}

}  // namespace
}  // namespace tesk::cluster
