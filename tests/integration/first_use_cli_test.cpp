// The command line before its first login to a server whose key the known hosts do not hold:
// without a terminal to ask on, and without --accept-new-host-keys, nothing goes out to it; with
// the option the key is trusted, said, and recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "integration/support/program_run.h"
#include "integration/support/servers.h"
#include "support/env_guard.h"
#include "support/files.h"

namespace fs = std::filesystem;
namespace t = tesk::testing;
using ::testing::HasSubstr;

namespace {

// Three runs share one directory and depend on their order: the first must leave no store behind,
// the second writes it, and the third passes only because that record is there.
TEST(FirstUseOnTheCommandLine, ANewKeyIsTrustedOnlyWhenTheOperatorSaysSo) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tesk-first-use-cli-{}", ::getpid());
  // The process id keeps parallel runs apart. An id can come round again, so a leftover directory
  // is removed first: an old known_hosts in it would make the key known already.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // servers.json holds the login password in plain text, so only the owner may enter.
  fs::permissions(dir, fs::perms::owner_all);
  const t::SshdServer& server = t::JumpServer();
  nlohmann::ordered_json servers = {{"cm",
                                     {{"type", "cm"},
                                      {"publicIP", server.host()},
                                      {"sshPort", server.port()},
                                      {"sshUser", t::SshdServer::kUser},
                                      {"sshPassword", t::SshdServer::kPassword}}}};
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program reads it.
  std::ofstream(dir / "servers.json") << servers.dump();
  const std::vector<std::string> env = {
      "TESK_KNOWN_HOSTS=" + (dir / "known_hosts").string(),
      "TMPDIR=" + dir.string(),
  };
  // Logins are compared with this count, not with zero, because the server is shared with other
  // tests.
  const size_t before = server.PasswordLogins();

  // As a script runs it: standard input is no terminal.
  const t::ProgramRun refused = t::runProgram({"precheck", (dir / "servers.json").string()}, "",
                                              env, std::chrono::seconds(60));
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("is not known yet"));
  EXPECT_THAT(refused.err, HasSubstr("SHA256:"));
  EXPECT_THAT(refused.err, HasSubstr("--accept-new-host-keys"));
  EXPECT_EQ(server.PasswordLogins(), before) << "a password went out before the key was trusted";
  EXPECT_FALSE(fs::exists(dir / "known_hosts"));

  const t::ProgramRun trusted =
      t::runProgram({"precheck", "--accept-new-host-keys", (dir / "servers.json").string()}, "",
                    env, std::chrono::seconds(120));
  // The exit status is not checked here; the messages, the logins and the store decide.
  EXPECT_FALSE(trusted.timedOut);
  EXPECT_THAT(trusted.err, HasSubstr("met for the first time is trusted (--accept-new-host-keys)"));
  EXPECT_THAT(trusted.err, ::testing::Not(HasSubstr("is not known yet")));
  EXPECT_GT(server.PasswordLogins(), before);
  // The space after the address ends the host field, so a longer address that merely begins the
  // same does not match.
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

// On a terminal the operator is asked, the fingerprint in front of them: no keeps the password
// home, yes trusts the key and logs in.
TEST(FirstUseOnTheCommandLine, OnATerminalTheOperatorIsAsked) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tesk-first-use-tty-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const t::SshdServer& server = t::JumpServer();
  std::ofstream(dir / "servers.json") << nlohmann::ordered_json{
      {"cm",
       {{"type", "cm"},
        {"publicIP", server.host()},
        {"sshPort", server.port()},
        {"sshUser", t::SshdServer::kUser},
        {"sshPassword",
         t::SshdServer::kPassword}}}}.dump();
  // The program is spawned below with this process's environ, so both variables must be set here
  // first.
  t::EnvGuard store("TESK_KNOWN_HOSTS", (dir / "known_hosts").string());
  t::EnvGuard tmp("TMPDIR", dir.string());

  // The order matters: "n" must leave the key unrecorded, or the pass with "y" would never be
  // asked.
  for (const std::string answer : {"n", "y"}) {
    SCOPED_TRACE(answer);
    const size_t before = server.PasswordLogins();
    // O_NOCTTY keeps the new terminal from becoming the test's own controlling terminal. The other
    // side can be opened only after grantpt and unlockpt.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Only standard input is the terminal. Output and errors go to files, which the test can read
    // while the program still waits for its answer.
    posix_spawn_file_actions_adddup2(&files, slave, 0);
    posix_spawn_file_actions_addopen(&files, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Truncating matters in the second pass: the first question left in the file would end the
    // wait below too early.
    posix_spawn_file_actions_addopen(&files, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> args = {t::programPath().string(), "precheck",
                                     (dir / "servers.json").string()};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool asked = false;
    while (!asked && std::chrono::steady_clock::now() < deadline) {
      asked = t::slurp(dir / "err").find("Trust it and log in? [y/N] ") != std::string::npos;
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string question = t::slurp(dir / "err");
    // A missing question does not end the test here, so the program still gets its answer and is
    // waited for.
    EXPECT_TRUE(asked) << question;
    EXPECT_THAT(question, HasSubstr("is not known yet:\n  ssh-ed25519 SHA256:"));
    EXPECT_EQ(server.PasswordLogins(), before) << "a password went out before the answer";
    // A terminal in its default line mode hands input to the reader only once the newline arrives.
    const std::string line = answer + "\n";
    ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(slave);
    ::close(master);
    // Read again after the program has ended, so that what it wrote after the answer is included.
    const std::string err = t::slurp(dir / "err");
    if (answer == "n") {
      // WEXITSTATUS means something only after a normal exit; death by a signal must not count as
      // a refusal.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << err;
      EXPECT_THAT(err, HasSubstr("was not trusted; nothing was sent to it"));
      EXPECT_EQ(server.PasswordLogins(), before);
      EXPECT_FALSE(fs::exists(dir / "known_hosts"));
    } else {
      EXPECT_THAT(err, ::testing::Not(HasSubstr("was not trusted")));
      EXPECT_GT(server.PasswordLogins(), before);
      EXPECT_THAT(t::slurp(dir / "known_hosts"), HasSubstr(server.address() + " "));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
