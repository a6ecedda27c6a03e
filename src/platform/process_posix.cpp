/*
 * Answers questions about the running process and its host through POSIX calls, and turns SIGTERM
 * and SIGINT into something an event loop can poll. catchQuitRequests makes the socket pair in
 * wakeFds before it installs the handler; the handler writes a byte to one end and takeQuitRequest
 * drains the other. askCopyOfProcess forks, lets the child run a callback on its copy of the
 * memory, and gathers the text over a pipe until end of file or a deadline.
 */
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <fmt/format.h>

#include "platform/process.h"

namespace tesk {

long processId() { return static_cast<long>(::getpid()); }

std::vector<std::string> programArguments(int argc, char** argv) {
  // With argc 0, argv + 1 would lie past argv + argc, so the range is built only when there is an
  // argument after the program's name.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::string machineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string userName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry gives 0 with `found` null, so both are tested. pw_name points into
  // `buf` and is copied into the returned string before `buf` goes.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  const char* env = std::getenv("USER");
  return env ? env : "";
}

Status keepMemoryPrivate() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return fail(fmt::format("cannot turn core dumps off: {}", std::strerror(errno)), ErrorKind::Io);
  }
#if defined(__linux__)
  // The zero core limit does not hold when the kernel pipes dumps to a program; this flag covers
  // that case and also keeps unprivileged processes from attaching with ptrace.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fail(fmt::format("cannot make the process non-dumpable: {}", std::strerror(errno)),
                ErrorKind::Io);
  }
#endif
  return {};
}

Status raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail(fmt::format("cannot read the descriptor limit: {}", std::strerror(errno)),
                ErrorKind::Io);
  }
  if (limit.rlim_cur == limit.rlim_max) return {};
  const rlim_t wanted = limit.rlim_max;
  // Raising the soft limit up to the hard one needs no privilege: soft 1024 and hard 4096 become
  // 4096 and 4096.
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail(fmt::format("cannot raise the descriptor limit to {}: {}",
                            static_cast<unsigned long long>(wanted), std::strerror(errno)),
                ErrorKind::Io);
  }
  return {};
}

namespace {

// A signal handler may do almost nothing; writing one byte to a socket that the event loop
// watches is the usual way to hand the request over to the loop's thread.
int wakeFds[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
  const char byte = 1;
  // The socket does not block, so a full one makes the write fail instead of hanging the handler.
  // The result can be ignored: bytes are then already waiting.
  [[maybe_unused]] auto n = ::write(wakeFds[0], &byte, 1);
}

}  // namespace

Result<int> catchQuitRequests() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeFds) != 0) {
    return fail(fmt::format("socketpair: {}", std::strerror(errno)), ErrorKind::Io);
  }
  struct sigaction action = {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return wakeFds[1];
}

bool takeQuitRequest() {
  if (wakeFds[1] < 0) return false;
  bool any = false;
  // Signals that arrive together merge into one request: 20 waiting bytes are read as 16 and 4,
  // then the empty socket ends the loop.
  char buffer[16];
  while (::read(wakeFds[1], buffer, sizeof buffer) > 0) any = true;
  return any;
}

// A signal is only noted: the program ends when it returns, so there is nothing to hold back.
void quitRequestSettled() {}

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is 8 characters long and atoi skips the blank after it.
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

namespace {

// In the copy: answers on `fd` and ends without running anything of the program's exit.
[[noreturn]] void answerInCopy(int fd, const std::function<std::string()>& look) {
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  const std::string answer = look();
  for (size_t sent = 0; sent < answer.size();) {
    const ssize_t n = ::write(fd, answer.data() + sent, answer.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::_exit(0);
}

}  // namespace

Result<CopyAnswer> askCopyOfProcess(const std::function<std::string()>& look,
                                    std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("no pipe", ErrorKind::Io);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail("no process", ErrorKind::Io);
  }
  if (child == 0) {
    ::close(fds[0]);
    answerInCopy(fds[1], look);
  }
  ::close(fds[1]);

  CopyAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew each round, so interruptions and partial answers do not extend the limit.
    // Less than a whole millisecond left rounds to 0 and counts as late.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      answer.late = true;
      break;
    }
    pollfd wait{fds[0], POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      answer.late = ready == 0;
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Must come before waitpid, which would otherwise wait for a child that may never end.
  if (answer.late) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A late child died of the SIGKILL sent here, so only a signal of its own, such as a crash in
  // `look`, is reported.
  if (WIFSIGNALED(status) && !answer.late) answer.signal = WTERMSIG(status);
  return answer;
}

}  // namespace tesk
