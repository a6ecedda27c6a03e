// The command line before its first login to a server whose key the known hosts do not hold:
// without a terminal to ask on, and without --accept-new-host-keys, nothing goes out to it; with
// the option the key is trusted, said, and recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "integration/support/program_run.h"
#include "integration/support/servers.h"
#include "support/files.h"

namespace fs = std::filesystem;
namespace t = tesk::testing;
using ::testing::HasSubstr;

namespace {

size_t passwordLogins(const t::SshdServer& s) {
  const std::string log = s.Log();
  size_t n = 0;
  for (size_t at = log.find("password for"); at != std::string::npos;
       at = log.find("password for", at + 1)) {
    ++n;
  }
  return n;
}

TEST(FirstUseOnTheCommandLine, ANewKeyIsTrustedOnlyWhenTheOperatorSaysSo) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tesk-first-use-cli-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const t::SshdServer& server = t::JumpServer();
  nlohmann::ordered_json servers = {{"cm",
                                     {{"type", "cm"},
                                      {"publicIP", server.host()},
                                      {"sshPort", server.port()},
                                      {"sshUser", t::SshdServer::kUser},
                                      {"sshPassword", t::SshdServer::kPassword}}}};
  std::ofstream(dir / "servers.json") << servers.dump();
  const std::vector<std::string> env = {
      "TESK_KNOWN_HOSTS=" + (dir / "known_hosts").string(),
      "TMPDIR=" + dir.string(),
  };
  const size_t before = passwordLogins(server);

  // As a script runs it: standard input is no terminal.
  const t::ProgramRun refused = t::runProgram({"precheck", (dir / "servers.json").string()}, "",
                                              env, std::chrono::seconds(60));
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("is not known yet"));
  EXPECT_THAT(refused.err, HasSubstr("SHA256:"));
  EXPECT_THAT(refused.err, HasSubstr("--accept-new-host-keys"));
  EXPECT_EQ(passwordLogins(server), before) << "a password went out before the key was trusted";
  EXPECT_FALSE(fs::exists(dir / "known_hosts"));

  const t::ProgramRun trusted =
      t::runProgram({"precheck", "--accept-new-host-keys", (dir / "servers.json").string()}, "",
                    env, std::chrono::seconds(120));
  EXPECT_FALSE(trusted.timedOut);
  EXPECT_THAT(trusted.err, HasSubstr("met for the first time is trusted (--accept-new-host-keys)"));
  EXPECT_THAT(trusted.err, ::testing::Not(HasSubstr("is not known yet")));
  EXPECT_GT(passwordLogins(server), before);
  EXPECT_THAT(t::slurp(dir / "known_hosts"), HasSubstr(server.address() + " "));

  // Known now: the next run asks nothing and says nothing of it.
  const t::ProgramRun again = t::runProgram({"precheck", (dir / "servers.json").string()}, "", env,
                                            std::chrono::seconds(120));
  EXPECT_THAT(again.err, ::testing::Not(HasSubstr("first time")));
  EXPECT_THAT(again.err, ::testing::Not(HasSubstr("is not known yet")));
  for (const auto* out : {&refused, &trusted, &again}) {
    EXPECT_THAT(out->out + out->err, ::testing::Not(HasSubstr(t::SshdServer::kPassword)));
  }
  fs::remove_all(dir);
}

}  // namespace
