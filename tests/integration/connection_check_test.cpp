// The connection test and the one-shot command runner against real servers.
#include "ssh/connection_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/support/servers.h"
#include "support/env_guard.h"
#include "support/files.h"

#include <fmt/format.h>
#include <unistd.h>
#include <filesystem>
#include <sstream>

using tesk::ssh::ServerConfig;
using tesk::ssh::SSHTestResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace t = tesk::testing;

namespace {

// Uses the result's own JSON conversion; the ordered type lets a test check which key comes first.
nlohmann::ordered_json Json(const SSHTestResult& r) { return r; }

TEST(ConnectionTest, SuccessCarriesHostDetails) {
  ::testing::internal::CaptureStdout();
  // The capture spans this call alone, so `out` holds the progress lines it prints and nothing
  // from the assertions.
  auto r = tesk::ssh::TestConnection(t::DirectTo(t::JumpServer()));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "SSH connection successful");
  // The SSH server runs on this machine, so the same questions asked of the local shell give the
  // expected values.
  const std::string want = "Hostname: " + t::Sh("hostname") + "\nOS: " +
                           t::Sh("grep PRETTY_NAME /etc/os-release | cut -d= -f2 | tr -d '\"'") +
                           "\nKernel: " + t::Sh("uname -r") + "\n";
  EXPECT_EQ(r.details, want);
  auto j = Json(r);
  // success, message, details, and the host key the connection met.
  EXPECT_EQ(j.size(), 4u) << j.dump();
  // A success leaves the `error` key out instead of sending it empty; the failure test checks the
  // same for `details`.
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(std::string(j.begin().key()), "success");
  ASSERT_TRUE(j.contains("hostKey")) << j.dump();
  EXPECT_TRUE(j["hostKey"].value("fingerprint", "").starts_with("SHA256:")) << j.dump();
  EXPECT_THAT(out, HasSubstr("[TestConnection] 开始测试连接: Type=cm, IP=127.0.0.1, Port=" +
                             std::to_string(t::JumpServer().port()) + ", User=tesktest\n"));
  EXPECT_THAT(out, HasSubstr("[TestConnection] 测试完成，构建结果...\n"));
}

TEST(ConnectionTest, FailuresAreDescribedInTheRecord) {
  ServerConfig wrong = t::DirectTo(t::JumpServer());
  wrong.sshPassword = "wrong";
  ServerConfig noPort = t::DirectTo(t::JumpServer());
  noPort.publicIP = "127.0.0.7";
  noPort.sshPort = 0;
  ServerConfig hubJumpDown = t::HubBehind(t::JumpServer(), t::TargetServer());
  // Only the jump host's port is changed, to one where nothing listens, so the error has to name
  // the jump host and not the hub behind it.
  hubJumpDown.jumpHost->sshPort = t::FreePort();
  // The error is matched by its beginning, as its tail can vary with ports and system texts, and
  // `progress` anywhere in the captured output.
  struct Case {
    const char* name;
    ServerConfig server;
    std::string errorPrefix;
    std::string progress;
  };
  const std::vector<Case> cases = {
      {"wrong password", wrong,
       "failed to dial: ", "[TestConnection] 创建执行器失败: failed to dial: "},
      {"port 0 shown as 0, dialled as 22", noPort,
       "failed to dial: dial tcp 127.0.0.7:22: ", "Port=0, User=tesktest\n"},
      {"hub with its jump host down", hubJumpDown, "failed to connect to jumphost ",
       "Type=hub, IP=127.0.0.9"},
  };
  // Every check carries the case's name, since the line number alone would not tell which round of
  // the loop failed.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto r = tesk::ssh::TestConnection(c.server);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.message, "Failed to create SSH connection") << c.name;
    EXPECT_THAT(r.error, StartsWith(c.errorPrefix)) << c.name;
    auto j = Json(r);
    EXPECT_FALSE(j.contains("details")) << c.name;
    EXPECT_THAT(out, HasSubstr(c.progress)) << c.name;
    // Progress lines name the type, address, port and user of the login, so this guards against
    // the password joining them.
    EXPECT_THAT(out, ::testing::Not(HasSubstr(t::SshdServer::kPassword))) << c.name;
  }
}

TEST(ConnectionTest, HubThroughTheJumpHost) {
  auto r = tesk::ssh::TestConnection(t::HubBehind(t::JumpServer(), t::TargetServer()));
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_THAT(r.details, StartsWith("Hostname: "));
}

// Clusters set up alike reuse one private address for their Hubs: behind two jump hosts the same
// address is two servers, each with its own key, and a key that really changed is still refused.
TEST(ConnectionTest, TwoClustersWithOneHubAddressEachKeepTheirHubsKey) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tesk-hub-keys-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const fs::path store = dir / "known_hosts";
  t::EnvGuard storeVar("TESK_KNOWN_HOSTS", store.string());
  // Another server's key: what cluster A's Hub offers, as against cluster B's.
  t::Sh(fmt::format("ssh-keygen -q -t ed25519 -N '' -C '' -f {}/other", dir.string()));
  std::string otherKey = t::slurp(dir / "other.pub");
  otherKey = otherKey.substr(otherKey.find(' ') + 1);
  otherKey = otherKey.substr(0, otherKey.find_first_of(" \n"));

  const ServerConfig hubA = t::HubBehind(t::JumpServer(), t::TargetServer());
  // Cluster B's jump host: another name for the same loopback sshd, so another address.
  ServerConfig hubB = hubA;
  hubB.jumpHost = std::make_shared<ServerConfig>(*hubA.jumpHost);
  hubB.jumpHost->publicIP = "localhost";
  EXPECT_NE(tesk::ssh::hostKeyAddress(hubA), tesk::ssh::hostKeyAddress(hubB));
  auto first = tesk::ssh::TestConnection(hubA);
  ASSERT_TRUE(first.success) << first.error;
  ASSERT_TRUE(first.hostKey);
  EXPECT_EQ(first.hostKey->status, "new");
  EXPECT_EQ(first.hostKey->address, tesk::ssh::hostKeyAddress(hubA));
  const std::string hubKey = first.hostKey->keyBase64;
  // Cluster A's Hub is taken to hold the other key: its record says so.
  std::string text = t::slurp(store);
  const auto at = text.find(hubKey);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, hubKey.size(), otherKey);
  t::spit(store, text);

  auto second = tesk::ssh::TestConnection(hubB);
  EXPECT_TRUE(second.success) << second.error;
  ASSERT_TRUE(second.hostKey);
  EXPECT_EQ(second.hostKey->status, "new");
  auto again = tesk::ssh::TestConnection(hubA);
  EXPECT_FALSE(again.success);
  ASSERT_TRUE(again.hostKey);
  EXPECT_EQ(again.hostKey->status, "changed");
  EXPECT_EQ(again.hostKey->recordedFingerprint, *tesk::ssh::fingerprintOf("ssh-ed25519", otherKey));
  EXPECT_THAT(again.error, HasSubstr("has changed"));

  // A store of older versions holds the Hub under its private address alone.
  const std::string legacy = fmt::format("{}:{}", hubA.privateIP, hubA.sshPort);
  struct Case {
    const char* name;
    std::string key;
    bool connects;
    std::string storeAfter;  // the store's lines of the Hub
  };
  const std::vector<Case> cases = {
      {"the same key moves to the jumped address", hubKey, true,
       tesk::ssh::hostKeyAddress(hubA) + " ssh-ed25519 " + hubKey + "\n"},
      {"another key is refused and stays", otherKey, false,
       legacy + " ssh-ed25519 " + otherKey + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::spit(store, legacy + " ssh-ed25519 " + c.key + "\n");
    auto r = tesk::ssh::TestConnection(hubA);
    EXPECT_EQ(r.success, c.connects) << r.error;
    ASSERT_TRUE(r.hostKey);
    EXPECT_EQ(r.hostKey->status, c.connects ? "known" : "changed");
    // The jump host's own record comes beside the Hub's; only the Hub's lines are looked at.
    std::string hubLines;
    std::istringstream lines(t::slurp(store));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(legacy + " ") != std::string::npos) hubLines += line + "\n";
    }
    EXPECT_EQ(hubLines, c.storeAfter);
  }
  fs::remove_all(dir);
}

TEST(ConnectionTest, EmptyOsAndNoKernel) {
  // A server of its own, so the unusual answers do not reach the tests that share the jump and
  // target servers.
  t::SshdServer s(t::SshdOptions{"127.0.0.1", 0, "VERBOSE", true});
  s.Start();
  auto r = tesk::ssh::TestConnection(t::DirectTo(s));
  EXPECT_TRUE(r.success);
  // The two gaps look different: an empty OS answer keeps its line with nothing after the label,
  // while a missing kernel answer drops the whole line. Neither turns the test into a failure.
  EXPECT_EQ(r.details, "Hostname: " + t::Sh("hostname") + "\nOS: \n");
}

TEST(ExecuteCommand, OutputOrUnwrappedErrors) {
  // \351 is octal for the byte 0xE9, which is not valid UTF-8 when a newline follows it. Getting
  // it back unchanged shows that output is passed on as raw bytes, with its final newline kept.
  auto ok = tesk::ssh::ExecuteCommand(t::DirectTo(t::JumpServer()), "printf 'caf\\351\\n'");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "caf\xe9\n");
  auto bad = tesk::ssh::ExecuteCommand(t::DirectTo(t::JumpServer()), "echo no >&2; exit 1");
  ASSERT_FALSE(bad);
  // The whole text is compared: exit status and standard error are both in it, with no further
  // prefix from the one-shot runner.
  EXPECT_EQ(bad.error().text(),
            "failed to run command: Process exited with status 1, stderr: no\n");
  ServerConfig down = t::DirectTo(t::JumpServer());
  down.sshPort = t::FreePort();
  auto unreachable = tesk::ssh::ExecuteCommand(down, "true");
  ASSERT_FALSE(unreachable);
  // The prefix ends at the colon because the free port differs from run to run.
  EXPECT_THAT(unreachable.error().text(), StartsWith("failed to dial: dial tcp 127.0.0.1:"));
}

}  // namespace

// A key met for the first time, when the door asks for it, ends the test before any login: the
// jump host's first, then the Hub's behind it, each trusted only with the fingerprint shown.
TEST(ConnectionTest, FirstUseKeysAreShownBeforeAnyPasswordGoesOut) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tesk-first-use-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  t::EnvGuard storeVar("TESK_KNOWN_HOSTS", (dir / "known_hosts").string());
  struct RuleGuard {
    RuleGuard() { tesk::ssh::setFirstUse(tesk::ssh::FirstUse::Confirm); }
    ~RuleGuard() { tesk::ssh::setFirstUse(tesk::ssh::FirstUse::Record); }
  } confirm;

  const ServerConfig hub = t::HubBehind(t::JumpServer(), t::TargetServer());
  const size_t jumpBefore = t::JumpServer().PasswordLogins();
  const size_t hubBefore = t::TargetServer().PasswordLogins();

  auto first = tesk::ssh::TestConnection(hub);
  EXPECT_FALSE(first.success);
  ASSERT_TRUE(first.hostKey) << first.error;
  EXPECT_EQ(first.hostKey->status, "unknown");
  EXPECT_EQ(first.hostKey->address, t::JumpServer().address());
  EXPECT_TRUE(first.hostKey->fingerprint.starts_with("SHA256:"));
  EXPECT_THAT(first.error, HasSubstr("is not trusted yet"));
  EXPECT_THAT(first.error, HasSubstr(first.hostKey->fingerprint));
  EXPECT_EQ(t::JumpServer().PasswordLogins(), jumpBefore)
      << "a password went to an unconfirmed jump host";
  EXPECT_FALSE(fs::exists(dir / "known_hosts")) << "a first-use key was recorded unconfirmed";

  // A fingerprint other than the one offered trusts nothing.
  auto wrong = tesk::ssh::ReplaceHostKey(*hub.jumpHost, "SHA256:notTheServersKey");
  EXPECT_FALSE(wrong);
  ASSERT_TRUE(tesk::ssh::ReplaceHostKey(*hub.jumpHost, first.hostKey->fingerprint));

  auto second = tesk::ssh::TestConnection(hub);
  EXPECT_FALSE(second.success);
  ASSERT_TRUE(second.hostKey) << second.error;
  EXPECT_EQ(second.hostKey->status, "unknown");
  EXPECT_EQ(second.hostKey->address, tesk::ssh::hostKeyAddress(hub));
  EXPECT_EQ(t::TargetServer().PasswordLogins(), hubBefore)
      << "a password went to an unconfirmed Hub";
  ASSERT_TRUE(tesk::ssh::ReplaceHostKey(hub, second.hostKey->fingerprint));

  auto third = tesk::ssh::TestConnection(hub);
  EXPECT_TRUE(third.success) << third.error;
  ASSERT_TRUE(third.hostKey);
  EXPECT_EQ(third.hostKey->status, "known");
  EXPECT_GT(t::TargetServer().PasswordLogins(), hubBefore);
  fs::remove_all(dir);
}
