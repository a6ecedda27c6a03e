// A server that answers with another host key than the one recorded (a reinstalled server, or
// an address that now belongs to another server): the connection test shows both fingerprints,
// and the recorded key is replaced only by the key whose fingerprint the operator confirmed.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/cluster/sim_cluster.h"
#include "integration/support/program_run.h"
#include "ssh/connection_check.h"
#include "ssh/known_hosts.h"
#include "support/files.h"

namespace tesk::cluster {
namespace {

std::string storeText() {
  const char* path = std::getenv("TESK_KNOWN_HOSTS");
  return testing::slurp(path ? path : "");
}

// The fingerprint of the server's own key file of that type, as its administrator would read it
// out with ssh-keygen on the server.
std::string fingerprintOnServer(const std::string& server, const std::string& keyType) {
  static const std::map<std::string, std::string> files = {
      {"ssh-ed25519", "ed25519"}, {"ecdsa-sha2-nistp256", "ecdsa"}, {"ssh-rsa", "rsa"}};
  auto it = files.find(keyType);
  if (it == files.end()) return "unknown key type " + keyType;
  auto out = runCluster({"exec", server, "ssh-keygen", "-l", "-E", "sha256", "-f",
                         "/etc/ssh/ssh_host_" + it->second + "_key.pub"},
                        false);
  std::istringstream words(out.output);
  std::string bits, fingerprint;
  words >> bits >> fingerprint;
  return fingerprint;
}

// What `tesk-ipchange ARGS...` printed on standard output, and its exit status; it sees the same
// store as this process (TESK_KNOWN_HOSTS).
struct CliAnswer {
  int status = -1;
  std::string out;
};

CliAnswer cli(const std::string& args) {
  const std::string program = testing::programPath().string();
  CliAnswer a;
  FILE* pipe = ::popen((program + " " + args + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return a;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) a.out.append(buf, n);
  const int st = ::pclose(pipe);
  a.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return a;
}

class HostKeyReplace : public SimClusterTest {
 protected:
  // Whatever the test got to, the servers get their seed keys back and the store forgets what
  // it learned of them, so that the suites after this one meet the keys the store expects.
  void TearDown() override {
    for (const auto& name : changed_) {
      EXPECT_TRUE(clusterCommand({"reset", name}));
      auto forgotten = ssh::forgetHostKey(ssh::hostKeyAddress(serverConfig(name)));
      EXPECT_TRUE(forgotten.has_value()) << forgotten.error().text();
      EXPECT_TRUE(ssh::TestConnection(serverConfig(name)).success) << name;
    }
  }
  std::vector<std::string> changed_;
};

TEST_F(HostKeyReplace, ChangedKeyShowsBothFingerprintsAndOnlyTheConfirmedOneReplacesIt) {
  // The Hub's key is the one behind the SBC, recorded under the SBC's address and its own.
  for (const char* name : {"proxy", "hub"}) {
    SCOPED_TRACE(name);
    const ssh::ServerConfig server = serverConfig(name);
    const std::string address = ssh::hostKeyAddress(server);

    const ssh::SSHTestResult first = ssh::TestConnection(server);
    ASSERT_TRUE(first.success) << first.error;
    ASSERT_TRUE(first.hostKey.has_value());
    EXPECT_EQ(first.hostKey->address, address);
    EXPECT_TRUE(first.hostKey->status == "new" || first.hostKey->status == "known")
        << first.hostKey->status;
    const std::string recorded = first.hostKey->fingerprint;
    EXPECT_EQ(recorded, fingerprintOnServer(name, first.hostKey->keyType));

    changed_.push_back(name);
    ASSERT_TRUE(clusterCommand({"hostkey", name}));
    const ssh::SSHTestResult changed = ssh::TestConnection(server);
    EXPECT_FALSE(changed.success);
    EXPECT_EQ(changed.message, "Failed to create SSH connection");
    ASSERT_TRUE(changed.hostKey.has_value());
    EXPECT_EQ(changed.hostKey->status, "changed");
    EXPECT_EQ(changed.hostKey->address, address);
    EXPECT_EQ(changed.hostKey->recordedFingerprint, recorded);
    const std::string offered = changed.hostKey->fingerprint;
    EXPECT_NE(offered, recorded);
    EXPECT_EQ(offered, fingerprintOnServer(name, changed.hostKey->keyType));

    // The fingerprint the operator saw before is not the server's any more: refused, naming
    // both, and the store is left exactly as it was.
    const std::string before = storeText();
    auto wrong = ssh::ReplaceHostKey(server, recorded);
    ASSERT_FALSE(wrong.has_value()) << "a key nobody confirmed was recorded";
    EXPECT_NE(wrong.error().text().find(offered), std::string::npos) << wrong.error().text();
    EXPECT_NE(wrong.error().text().find(recorded), std::string::npos) << wrong.error().text();
    EXPECT_EQ(storeText(), before);
    EXPECT_FALSE(ssh::TestConnection(server).success);

    auto replaced = ssh::ReplaceHostKey(server, offered);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
    EXPECT_EQ(replaced->fingerprint, offered);
    EXPECT_EQ(replaced->address, address);
    EXPECT_NE(storeText(), before);

    const ssh::SSHTestResult after = ssh::TestConnection(server);
    EXPECT_TRUE(after.success) << after.error;
    ASSERT_TRUE(after.hostKey.has_value());
    EXPECT_EQ(after.hostKey->status, "known");
    EXPECT_EQ(after.hostKey->fingerprint, offered);
  }
}

// The command line lists what the store holds and forgets one server's record, so that an
// operator without the window has a way forward too.
TEST_F(HostKeyReplace, CommandLineListsAndForgetsRecords) {
  const ssh::ServerConfig proxy = serverConfig("proxy");
  const ssh::SSHTestResult first = ssh::TestConnection(proxy);
  ASSERT_TRUE(first.success) << first.error;
  ASSERT_TRUE(first.hostKey.has_value());
  const std::string address = ssh::hostKeyAddress(proxy);  // "203.0.113.13:1022"
  const std::string line =
      address + " " + first.hostKey->keyType + " " + first.hostKey->fingerprint + "\n";

  const ssh::ServerConfig hub = serverConfig("hub");
  const ssh::SSHTestResult hubFirst = ssh::TestConnection(hub);
  ASSERT_TRUE(hubFirst.success) << hubFirst.error;
  const std::string hubAddress = ssh::hostKeyAddress(hub);  // "203.0.113.12:1022/192.0.2.14:1022"

  const CliAnswer listed = cli("known-hosts list");
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find(line), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(hubAddress + " "), std::string::npos) << listed.out;

  struct Case {
    std::string args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      // Without a port the address means port 22, where nothing was recorded.
      {"known-hosts forget " + proxy.publicIP, 1,
       "no host key recorded for " + proxy.publicIP + ":22\n"},
      {"known-hosts forget " + address, 0, "host key of " + address + " forgotten\n"},
      {"known-hosts forget " + address, 1, "no host key recorded for " + address + "\n"},
      {"known-hosts forget " + proxy.publicIP + ":99999", 2, ""},
      // The Hub behind its jump host, as the list prints it; each half without a port is port 22.
      {"known-hosts forget " + hub.jumpHost->publicIP + "/" + hub.privateIP, 1,
       "no host key recorded for " + hub.jumpHost->publicIP + ":22/" + hub.privateIP + ":22\n"},
      {"known-hosts forget " + hubAddress, 0, "host key of " + hubAddress + " forgotten\n"},
      {"known-hosts forget " + hubAddress + "/x", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CliAnswer a = cli(c.args);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.out, c.out);
  }
  EXPECT_EQ(cli("known-hosts list").out.find(address + " "), std::string::npos);
  // Forgotten, the same server's key is a first use again.
  const ssh::SSHTestResult again = ssh::TestConnection(proxy);
  ASSERT_TRUE(again.success) << again.error;
  ASSERT_TRUE(again.hostKey.has_value());
  EXPECT_EQ(again.hostKey->status, "new");
  EXPECT_EQ(again.hostKey->fingerprint, first.hostKey->fingerprint);
}

}  // namespace
}  // namespace tesk::cluster
