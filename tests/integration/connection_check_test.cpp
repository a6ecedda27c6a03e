// The connection test and the one-shot command runner against real servers.
#include "ssh/connection_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/support/servers.h"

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
