// The command line's password prompt on a real pseudo-terminal: echo is off while it waits, and
// an interrupt (Ctrl-C) gives the terminal its echo back before the program ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/program_run.h"
#include "support/files.h"

namespace fs = std::filesystem;
using tesk::testing::slurp;

namespace {

// Settings that cannot be read count as echo off, so a true result means both that the descriptor
// is a terminal and that it echoes.
bool echoOn(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

TEST(PasswordPrompt, InterruptRestoresEcho) {
  const fs::path dir = fs::temp_directory_path() / ("tesk-prompt-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A server without a password, at an address nothing answers: the program stops at the prompt.
  std::ofstream(dir / "servers.json")
      << R"({"cm":{"type":"cm","publicIP":"127.0.0.1","sshPort":9,"sshUser":"velmora"}})";

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slaveName = ::ptsname(master);
  int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_TRUE(echoOn(slave)) << "a fresh terminal echoes";

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, slave, 0);
  posix_spawn_file_actions_addopen(&files, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&files, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const std::string program = tesk::testing::programPath().string();
  std::vector<std::string> args = {program, "precheck", (dir / "servers.json").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool prompted = false;
  while (!prompted && std::chrono::steady_clock::now() < deadline) {
    // The prompt is written before echo goes off; wait for both.
    prompted =
        slurp(dir / "err").find("Password for velmora@127.0.0.1:9 (cm): ") != std::string::npos &&
        !echoOn(slave);
    if (!prompted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(prompted) << slurp(dir / "err");
  EXPECT_FALSE(echoOn(slave)) << "the password is not shown";

  ::kill(pid, SIGINT);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << "the interrupt still ends it";
  EXPECT_TRUE(echoOn(slave)) << "echo is back after Ctrl-C";
  EXPECT_EQ(slurp(dir / "out"), "");

  ::close(slave);
  ::close(master);
  fs::remove_all(dir);
}

}  // namespace
