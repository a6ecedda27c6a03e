#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "app/console.h"

namespace tesk::app {

namespace {

// The terminal settings to put back if a signal ends the process while echo is off. Written
// before the handlers are installed and only read by them.
termios gSavedTerminal{};

// Not SIGTSTP: a stopped prompt resumes still reading, and must not resume with echo on.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndReraise(int sig) {
  // Both calls are async-signal-safe. Without this a Ctrl-C at the prompt leaves the operator's
  // shell without echo.
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Routes the ending signals through restoreTerminalAndReraise while alive and puts the earlier
// dispositions back afterwards.
class TerminalGuard {
 public:
  explicit TerminalGuard(const termios& saved) {
    gSavedTerminal = saved;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndReraise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
  }
  ~TerminalGuard() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

 private:
  struct sigaction previous_[std::size(kEndingSignals)] {};
};

}  // namespace

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

Result<std::string> readPasswordFromTerminal(const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return fail("cannot read the terminal settings");
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the operator still sees that Enter was taken
  TerminalGuard guard(saved);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return fail("cannot switch off echo");
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!got) return fail("no password given");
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

Result<std::string> readLineFromStdin() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (line.empty()) return fail("no password given on standard input");
  }
  // A file written on Windows ends its lines with CR LF; the CR is not part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tesk::app
