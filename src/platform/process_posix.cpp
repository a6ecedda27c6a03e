/*
 * Asks POSIX about the running process and turns SIGTERM and SIGINT into bytes on a socket pair.
 * catchQuitRequests fills wakeFds and then installs the handler; the handler writes to end 0, and
 * the event loop watches end 1, which takeQuitRequest empties. Until the pair exists,
 * takeQuitRequest answers false.
 */
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <fmt/format.h>

#include "platform/process.h"

namespace tesk {

long processId() { return static_cast<long>(::getpid()); }

std::vector<std::string> programArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::string machineName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the last stays zero and a name cut short still
  // ends.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string userName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry gives a return of 0 with found left null, hence both tests.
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
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fail(fmt::format("cannot make the process non-dumpable: {}", std::strerror(errno)),
                ErrorKind::Io);
  }
#endif
  return {};
}

namespace {

// A signal handler may do almost nothing; writing one byte to a socket that the event loop
// watches is the usual way to hand the request over to the loop's thread.
int wakeFds[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(wakeFds[0], &byte, 1);
}

}  // namespace

Result<int> catchQuitRequests() {
  // The pair comes before the handlers, so a signal never finds -1 to write to. Both ends are
  // non-blocking: the handler cannot stall on a full buffer, and the read loop in takeQuitRequest
  // stops once nothing is left.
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
  char buffer[16];
  while (::read(wakeFds[1], buffer, sizeof buffer) > 0) any = true;
  return any;
}

}  // namespace tesk
