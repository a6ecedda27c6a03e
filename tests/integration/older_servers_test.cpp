// Servers as operators have them: OpenSSH servers that offer only older algorithms (an SHA-1 RSA
// host key, SHA-1 key exchange, CBC ciphers with hmac-sha1), reached directly and as the Hub's
// two hops, Dropbear, and key files in PuTTY's format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "integration/support/program_run.h"
#include "integration/support/servers.h"
#include "ssh/connection_check.h"
#include "support/files.h"

using tesk::ssh::ServerConfig;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace t = tesk::testing;

namespace {

struct OlderServer {
  const char* name;
  std::string hostKeyType;
  std::string config;
  // libssh's name of the list with nothing in common, and what the server offers in it.
  std::string method;
  std::string offer;
};

const std::vector<OlderServer>& olderServers() {
  static const std::vector<OlderServer> kServers = {
      {"ssh-rsa host key only", "rsa", "HostKeyAlgorithms ssh-rsa\n", "server host key algo",
       "server [ssh-rsa]"},
      {"diffie-hellman-group14-sha1 only", "ed25519", "KexAlgorithms diffie-hellman-group14-sha1\n",
       "kex algos", "server [diffie-hellman-group14-sha1"},
      {"CBC ciphers and hmac-sha1 only", "ed25519",
       "Ciphers aes128-cbc,aes256-cbc\nMACs hmac-sha1\n", "encryption client->server",
       "server [aes128-cbc,aes256-cbc]"},
  };
  return kServers;
}

std::unique_ptr<t::SshdServer> startOlder(const OlderServer& o) {
  t::SshdOptions opts;
  opts.hostKeyType = o.hostKeyType;
  opts.extraConfig = o.config;
  auto s = std::make_unique<t::SshdServer>(opts);
  s->Start();
  return s;
}

// What OpenSSH's own client says of the server without the usual opt-in: that it really offers
// nothing newer.
std::string openSshRefusal(const t::SshdServer& s) {
  return t::Sh(fmt::format(
      "ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o ConnectTimeout=5 -p {} {}@{} true 2>&1",
      s.port(), t::SshdServer::kUser, s.host()));
}

std::string valueOf(const tesk::Message& m, const std::string& name) {
  for (const auto& [k, v] : m.values) {
    if (k == name) return v;
  }
  return "<no " + name + ">";
}

TEST(OlderServers, WithoutTheSettingTheTestNamesTheOfferAndTheSetting) {
  for (const auto& o : olderServers()) {
    auto server = startOlder(o);
    EXPECT_THAT(openSshRefusal(*server), HasSubstr("Unable to negotiate")) << o.name;
    const ServerConfig record = t::DirectTo(*server);
    ASSERT_FALSE(record.allowOlderAlgorithms);

    ::testing::internal::CaptureStdout();
    auto r = tesk::ssh::TestConnection(record);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.success) << o.name;
    ASSERT_EQ(r.errorParts.size(), 1u) << o.name << ": " << r.error;
    const tesk::Message& m = r.errorParts[0];
    EXPECT_EQ(m.key, "sshOlderAlgorithms") << o.name;
    EXPECT_EQ(r.error, tesk::messageText(m)) << o.name;
    EXPECT_THAT(r.error, HasSubstr("允许较旧的算法")) << o.name;
    // libssh's own words, with the list the server offered, are the message's detail.
    const std::string detail = valueOf(m, "detail");
    EXPECT_THAT(detail, HasSubstr("failed to dial: dial tcp " + server->address())) << o.name;
    EXPECT_THAT(detail, HasSubstr("no match for method " + o.method)) << o.name;
    EXPECT_THAT(detail, HasSubstr(o.offer)) << o.name;
    const nlohmann::ordered_json j = r;
    ASSERT_TRUE(j.contains("errorParts")) << j.dump();
    EXPECT_EQ(j["errorParts"][0]["key"], "sshOlderAlgorithms");
    EXPECT_THAT(out, Not(HasSubstr(t::SshdServer::kPassword)));

    // Elsewhere (a run, the pre-check) the error is the plain text, which names the setting too.
    auto run = tesk::ssh::ExecuteCommand(record, "echo never", tesk::ssh::NewFreshExecutor);
    ASSERT_FALSE(run.has_value()) << o.name;
    EXPECT_THAT(run.error().text(), HasSubstr(o.offer)) << o.name;
    EXPECT_THAT(run.error().text(), HasSubstr("allowOlderAlgorithms")) << o.name;
    EXPECT_THAT(run.error().text(), Not(HasSubstr(t::SshdServer::kPassword)));
  }
}

TEST(OlderServers, WithTheSettingTheLoginWorksAndACommandRuns) {
  for (const auto& o : olderServers()) {
    auto server = startOlder(o);
    ServerConfig record = t::DirectTo(*server);
    record.allowOlderAlgorithms = true;

    ::testing::internal::CaptureStdout();
    auto r = tesk::ssh::TestConnection(record);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.success) << o.name << ": " << r.error;
    EXPECT_TRUE(r.errorParts.empty()) << o.name;
    EXPECT_THAT(r.details, HasSubstr("Hostname: ")) << o.name;

    auto run =
        tesk::ssh::ExecuteCommand(record, "echo older-$((20+22))", tesk::ssh::NewFreshExecutor);
    ASSERT_TRUE(run.has_value()) << o.name << ": " << run.error().text();
    EXPECT_EQ(*run, "older-42\n") << o.name;
  }
}

// The command line takes a server's settings as its record, on standard input (the password
// with them, never on the command line).
TEST(OlderServers, TheCommandLineTakesTheSettingInTheRecord) {
  auto server = startOlder(olderServers()[1]);
  for (const bool allow : {false, true}) {
    ServerConfig record = t::DirectTo(*server);
    record.allowOlderAlgorithms = allow;
    const nlohmann::ordered_json sent = record;
    // A script's connection test: the server's key is new to the store.
    auto run = t::runProgram({"call", "--accept-new-host-keys", "TestSSHConnection", "-"},
                             sent.dump(), {}, std::chrono::seconds(30));
    ASSERT_EQ(run.status, 0) << run.err;
    auto answer = nlohmann::ordered_json::parse(run.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << run.out;
    EXPECT_EQ(answer.value("success", !allow), allow) << run.out;
    if (!allow) {
      EXPECT_EQ(answer["errorParts"][0]["key"], "sshOlderAlgorithms") << run.out;
      EXPECT_THAT(answer["errorParts"][0]["values"]["detail"].get<std::string>(),
                  HasSubstr("server [diffie-hellman-group14-sha1"));
    }
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(t::SshdServer::kPassword)));
  }
}

TEST(OlderServers, EachHopOfTheHubUsesItsOwnSetting) {
  // The jump host offers only an ssh-rsa host key, the Hub behind it only CBC ciphers: each
  // hop needs its own setting, and one hop's does not carry to the other.
  auto jump = startOlder(olderServers()[0]);
  auto hub = startOlder(olderServers()[2]);
  struct Case {
    const char* name;
    bool jumpOlder;
    bool hubOlder;
    std::string errorStart;  // empty: the test passes
    std::string offer;
  };
  const std::vector<Case> cases = {
      {"both hops allowed", true, true, "", ""},
      {"jump host not allowed", false, true, "failed to connect to jumphost ", "server [ssh-rsa]"},
      {"Hub not allowed", true, false, "failed to create SSH connection to target",
       "server [aes128-cbc,aes256-cbc]"},
  };
  for (const auto& c : cases) {
    ServerConfig record = t::HubBehind(*jump, *hub);
    record.jumpHost->allowOlderAlgorithms = c.jumpOlder;
    record.allowOlderAlgorithms = c.hubOlder;
    ::testing::internal::CaptureStdout();
    auto r = tesk::ssh::TestConnection(record);
    ::testing::internal::GetCapturedStdout();
    if (c.errorStart.empty()) {
      EXPECT_TRUE(r.success) << c.name << ": " << r.error;
      auto run = tesk::ssh::ExecuteCommand(record, "echo through", tesk::ssh::NewFreshExecutor);
      ASSERT_TRUE(run.has_value()) << c.name << ": " << run.error().text();
      EXPECT_EQ(*run, "through\n");
      continue;
    }
    EXPECT_FALSE(r.success) << c.name;
    ASSERT_EQ(r.errorParts.size(), 1u) << c.name << ": " << r.error;
    EXPECT_EQ(r.errorParts[0].key, "sshOlderAlgorithms") << c.name;
    const std::string detail = valueOf(r.errorParts[0], "detail");
    EXPECT_TRUE(detail.starts_with(c.errorStart)) << c.name << ": " << detail;
    EXPECT_THAT(detail, HasSubstr(c.offer)) << c.name;
  }
}

TEST(OlderServers, DropbearLogsInWithTheDefaults) {
  t::SshdOptions opts;
  opts.dropbear = true;
  t::SshdServer server(opts);
  server.Start();
  const ServerConfig record = t::DirectTo(server);
  ASSERT_FALSE(record.allowOlderAlgorithms);
  ::testing::internal::CaptureStdout();
  auto r = tesk::ssh::TestConnection(record);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.success) << r.error << "\n" << server.Log();
  ASSERT_TRUE(r.hostKey.has_value());
  EXPECT_EQ(r.hostKey->keyType, "ssh-ed25519");
  auto run =
      tesk::ssh::ExecuteCommand(record, "echo dropbear; id -un", tesk::ssh::NewFreshExecutor);
  ASSERT_TRUE(run.has_value()) << run.error().text() << "\n" << server.Log();
  EXPECT_EQ(*run, fmt::format("dropbear\n{}\n", t::SshdServer::kUser));
  // The server's log says it was Dropbear that let the user in.
  EXPECT_THAT(server.Log(), HasSubstr("Password auth succeeded"));
}

TEST(PuttyKeys, AKeyFileInPuttysFormatSaysHowToExportIt) {
  if (t::Sh("command -v puttygen").empty()) GTEST_SKIP() << "puttygen (putty-tools) is missing";
  char tmpl[] = "/tmp/tesk-ppk-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string ppk = dir + "/ops key.ppk";
  int st = -1;
  t::Sh(fmt::format("puttygen -t ed25519 -q -o '{}' --new-passphrase /dev/null 2>&1", ppk), &st);
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(t::slurp(ppk).starts_with("PuTTY-User-Key-File-"));
  fs::permissions(ppk, fs::perms::owner_read | fs::perms::owner_write);

  ServerConfig record = t::DirectTo(t::JumpServer());
  record.sshKeyFile = ppk;
  record.sshPassword.clear();
  ::testing::internal::CaptureStdout();
  auto r = tesk::ssh::TestConnection(record);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.errorParts.size(), 1u) << r.error;
  EXPECT_EQ(r.errorParts[0].key, "sshPuttyKey");
  EXPECT_EQ(valueOf(r.errorParts[0], "file"), ppk);
  EXPECT_THAT(r.error, HasSubstr("puttygen " + ppk + " -O private-openssh"));

  // The file, once exported as PuTTYgen's text says, logs in.
  const std::string exported = dir + "/ops key";
  t::Sh(fmt::format("puttygen '{}' -O private-openssh -o '{}' 2>&1", ppk, exported), &st);
  ASSERT_EQ(st, 0);
  fs::permissions(exported, fs::perms::owner_read | fs::perms::owner_write);
  const std::string pub = t::Sh(fmt::format("puttygen '{}' -O public-openssh", ppk));
  t::SshdOptions opts;
  opts.auth = "publickey";
  t::SshdServer keyServer(opts);
  keyServer.AuthorizeKey(pub);
  keyServer.Start();
  ServerConfig byKey = t::DirectTo(keyServer);
  byKey.sshPassword.clear();
  byKey.sshKeyFile = exported;
  auto run = tesk::ssh::ExecuteCommand(byKey, "echo exported", tesk::ssh::NewFreshExecutor);
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(*run, "exported\n");
  fs::remove_all(dir);
}

}  // namespace
