// The account password prompt on a real pseudo-terminal: the operator's terminal gets its echo
// back however the prompt ends.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/console.h"

namespace tesk::app {
namespace {

// Reads from the terminal's master side until `text` has appeared or the time is up.
bool waitForOutput(int master, const std::string& text) {
  // The wanted text may arrive split over several reads, so the search runs over everything read
  // so far and not over the newest piece alone.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The 100 ms slices bring control back to the deadline check even when the terminal stays
    // silent.
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      // On Linux the read fails once no one holds the slave side open; nothing more will come, so
      // the wait ends early.
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
      if (seen.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// A handle whose settings cannot be read counts as echo off, so only a true answer proves the
// settings were read.
bool echoIsOn(int terminal) {
  termios now{};
  return ::tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) != 0;
}

// The child changes the settings in its own process and sends no signal of it, hence the look
// every 10 ms.
bool waitForEcho(int terminal, bool on) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (echoIsOn(terminal) == on) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Prompt {
  pid_t pid = -1;
  int master = -1;
  int slave = -1;  // the parent's own handle on the prompt's terminal, to read its settings
};

Prompt startPrompt() {
  Prompt p;
  char name[256] = {};
  // forkpty makes the new terminal the child's controlling terminal, which is what lets a Ctrl-C
  // byte reach the child as SIGINT.
  p.pid = ::forkpty(&p.master, name, nullptr, nullptr);
  // The child leaves through _exit with 0 for an answer and 3 for none, skipping the exit handlers
  // it inherited from the test process.
  if (p.pid == 0) {
    auto answer = readPasswordFromTerminal("Password: ");
    ::_exit(answer ? 0 : 3);
  }
  // O_NOCTTY keeps this terminal from becoming the test's own. The open handle lets the settings
  // be read after the child has gone.
  if (p.pid > 0) p.slave = ::open(name, O_RDWR | O_NOCTTY);
  return p;
}

// Blocks until the child ends and returns the raw wait status, to be taken apart with the WIF
// macros.
int finish(Prompt& p) {
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  return status;
}

TEST(PasswordPrompt, CtrlCGivesTheTerminalItsEchoBack) {
  Prompt p = startPrompt();
  ASSERT_GT(p.pid, 0);
  ASSERT_GE(p.slave, 0);
  ASSERT_TRUE(waitForOutput(p.master, "Password: "));
  // Without this wait the key could arrive before echo is off, and the final check would pass
  // without anything having been restored.
  ASSERT_TRUE(waitForEcho(p.slave, false)) << "the prompt never switched echo off";

  // 0x03 is the terminal's default interrupt character: written to the master, it acts like the
  // key itself.
  const char ctrlC = 0x03;
  ASSERT_EQ(::write(p.master, &ctrlC, 1), 1);
  const int status = finish(p);
  // Ending by SIGINT, not by an exit code, shows that the prompt restores the echo and still lets
  // the signal take its usual effect.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_TRUE(echoIsOn(p.slave));
  ::close(p.slave);
  ::close(p.master);
}

TEST(PasswordPrompt, AnsweredPromptGivesTheEchoBack) {
  Prompt p = startPrompt();
  ASSERT_GT(p.pid, 0);
  ASSERT_TRUE(waitForOutput(p.master, "Password: "));
  ASSERT_TRUE(waitForEcho(p.slave, false));
  // Six letters and the line end make the 7 bytes; the line end is what completes the answer.
  ASSERT_EQ(::write(p.master, "secret\n", 7), 7);
  const int status = finish(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(echoIsOn(p.slave));
  ::close(p.slave);
  ::close(p.master);
}

}  // namespace
}  // namespace tesk::app
