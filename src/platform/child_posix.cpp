#include "platform/child_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tesk::posix {
namespace {

constexpr size_t kMaxOut = 1 << 20;
constexpr size_t kMaxErr = 64 << 10;

std::string errnoText(int code) { return std::strerror(code); }

// Closes the descriptors it holds when it goes out of scope.
struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// The file actions and attributes both ways of starting a child share; released with it.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Default handling for the signals this process may catch or ignore (an ignored SIGPIPE would
  // otherwise carry over), nothing blocked, and `extraFlags` (a new session, say).
  int prepare(short extraFlags) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
    return ::posix_spawnattr_setflags(
        &attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
  }

  // After the descriptors the child gets (0, 1 and 2): every other one closed, in case a part of
  // this process opened one without close-on-exec (a listening socket inherited by the browser
  // would keep the port taken after this process ended).
  int closeTheRest() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#else
    return 0;
#endif
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Starts `path` with `args` and what `setup` prepared; `prepared` is the status of preparing it.
Result<pid_t> spawnPrepared(SpawnSetup& setup, int prepared, const std::string& path,
                            const std::vector<std::string>& args) {
  if (prepared != 0) {
    return fail(fmt::format("cannot prepare to start {}: {}", path, errnoText(prepared)),
                ErrorKind::Io);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", path, errnoText(rc)), ErrorKind::Io);
  return pid;
}

// Appends what can be read from `fd` now to `into` (past `cap`, read and dropped, so the child
// never blocks on a full pipe). False at the end of the stream or on an error.
bool drain(int fd, std::string& into, size_t cap) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = into.size() < cap ? cap - into.size() : 0;
      into.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

std::optional<std::string> findProgram(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Result<ChildOutcome> runAndCollect(const std::string& path, const std::vector<std::string>& args) {
  Fds out;
  Fds err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return fail(fmt::format("cannot make a pipe: {}", errnoText(errno)), ErrorKind::Io);
  }
  SpawnSetup setup;
  int rc = setup.prepare(0);
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), out.fd[1], 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), err.fd[1], 2);
  if (rc == 0) rc = setup.closeTheRest();
  auto spawned = spawnPrepared(setup, rc, path, args);
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;
  out.close(1);
  err.close(1);
  ::fcntl(out.fd[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err.fd[0], F_SETFL, O_NONBLOCK);

  ChildOutcome outcome;
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? out.fd[0] : -1, POLLIN, 0}, {errOpen ? err.fd[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // the child is still reaped below
    }
    if (outOpen && fds[0].revents != 0) outOpen = drain(out.fd[0], outcome.out, kMaxOut);
    if (errOpen && fds[1].revents != 0) errOpen = drain(err.fd[0], outcome.err, kMaxErr);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(fmt::format("cannot wait for {}: {}", path, errnoText(errno)), ErrorKind::Io);
    }
  }
  if (WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

Result<pid_t> startDetached(const std::string& path, const std::vector<std::string>& args) {
  SpawnSetup setup;
#if defined(POSIX_SPAWN_SETSID)
  int rc = setup.prepare(POSIX_SPAWN_SETSID);
#else
  int rc = setup.prepare(POSIX_SPAWN_SETPGROUP);  // process group 0: a new one of its own
#endif
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  if (rc == 0) rc = setup.closeTheRest();
  auto spawned = spawnPrepared(setup, rc, path, args);
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;
  // The reaper holds nothing of this process's state: it may outlive every other object.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace tesk::posix
