#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform/console.h"

namespace tesk {
namespace {

// What the signal handler needs to give the terminal its echo back. Only one password is read
// at a time (see console.h), so one set suffices.
volatile sig_atomic_t gQuietFd = -1;
termios gSaved{};

constexpr int kRestoreOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Ctrl-C at a password prompt must not leave the operator's shell without echo: put the
// terminal back, then let the signal do what it would have done.
extern "C" void restoreEchoAndReraise(int sig) {
  int fd = gQuietFd;
  if (fd >= 0) {
    ::tcsetattr(fd, TCSANOW, &gSaved);
    (void)!::write(STDERR_FILENO, "\n", 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// One line read byte by byte, so nothing after it is taken from the descriptor.
Result<std::string> readLine(int fd) {
  std::string line;
  while (true) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) return fail("no password given");
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> readQuietly(int fd, const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail("cannot read the terminal settings");
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the operator still sees that Enter was taken

  gSaved = saved;
  gQuietFd = fd;
  struct sigaction restore {};
  restore.sa_handler = restoreEchoAndReraise;
  sigemptyset(&restore.sa_mask);
  struct sigaction previous[std::size(kRestoreOn)];
  for (size_t i = 0; i < std::size(kRestoreOn); ++i) {
    ::sigaction(kRestoreOn[i], &restore, &previous[i]);
  }
  Result<std::string> line = fail("cannot switch off echo");
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) == 0) {
    line = readLine(fd);
    ::tcsetattr(fd, TCSAFLUSH, &saved);
  }
  for (size_t i = 0; i < std::size(kRestoreOn); ++i) {
    ::sigaction(kRestoreOn[i], &previous[i], nullptr);
  }
  gQuietFd = -1;
  return line;
}

}  // namespace

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Every terminal program of a POSIX system takes the few sequences this program writes.
bool enableTerminalEscapes() { return stdoutIsTerminal(); }

Result<std::string> readPasswordFromTerminal(const std::string& prompt) {
  return readQuietly(STDIN_FILENO, prompt);
}

Result<std::string> readPasswordFromControllingTerminal(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail("no terminal to ask for the password on");
  auto line = readQuietly(fd, prompt);
  ::close(fd);
  return line;
}

StdoutToStderr::StdoutToStderr() {
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

StdoutToStderr::~StdoutToStderr() {
  std::fflush(stdout);
  if (saved_ >= 0) {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
}

}  // namespace tesk
