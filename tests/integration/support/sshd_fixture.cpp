/*
 * Runs a real sshd or dropbear on a loopback address for the tests. The constructor fills a
 * private directory with account files, configuration and host key; Start launches the server in
 * its own mount namespace, where those account files cover the ones in /etc, and returns once the
 * port accepts connections. Stop ends the listener and its children, after which Start may be
 * called again on the same port. The chown and mount steps need root.
 */
#include "integration/support/sshd_fixture.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/files.h"

namespace fs = std::filesystem;

namespace tesk::testing {

// Returns standard output only; a caller that wants errors redirects them in the command. `status`
// gets the shell's exit code, or -1 if a signal ended it, and stays untouched when popen fails.
std::string Sh(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning so that the server can bind the port itself.
int FreePort(const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

SshdServer::SshdServer(SshdOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/tesk-sshd-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  // mkdtemp creates the directory with mode 0700; the test user must be able to pass through it to
  // reach its home.
  fs::permissions(dir_, fs::perms(0755));
  // The port has to be settled before writeFiles, which puts it into sshd_config.
  if (options_.port == 0) options_.port = FreePort(options_.listenAddress);
  writeFiles();
  RegenerateHostKeys();
}

SshdServer::~SshdServer() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The old pair is removed first because ssh-keygen asks before overwriting an existing key, and
// nobody answers here.
void SshdServer::RegenerateHostKeys() {
  fs::remove(dir_ + "/host_key");
  fs::remove(dir_ + "/host_key.pub");
  // Dropbear has its own key format and tool; hostKeyType is not consulted for it.
  if (options_.dropbear) {
    Sh(fmt::format("dropbearkey -t ed25519 -f {}/host_key >/dev/null 2>&1", dir_));
    return;
  }
  Sh(fmt::format("ssh-keygen -q -t {} -N '' -f {}/host_key >/dev/null 2>&1", options_.hostKeyType,
                 dir_));
}

// Appends, so keys authorised earlier stay valid. For sshd it matters only with auth "publickey",
// as the other modes switch public keys off.
void SshdServer::AuthorizeKey(const std::string& publicKeyLine) {
  fs::create_directories(dir_ + "/home/.ssh");
  std::ofstream(dir_ + "/home/.ssh/authorized_keys", std::ios::app) << publicKeyLine << "\n";
  Sh(fmt::format("chown -R 4242:4242 {0}/home/.ssh && chmod 700 {0}/home/.ssh", dir_));
}

void SshdServer::writeFiles() {
  fs::create_directories(dir_ + "/home");
  if (::chown((dir_ + "/home").c_str(), 4242, 4242) != 0) std::perror("chown");
  // Copies of the account files with the test user added; bind-mounted over the originals
  // only inside sshd's own mount namespace.
  int st = 0;
  std::ofstream(dir_ + "/pw") << kPassword;
  // The hash comes back with a newline, which is stripped below: inside the shadow entry it would
  // split the line in two.
  std::string hash = Sh(fmt::format("openssl passwd -6 -stdin < {}/pw", dir_), &st);
  fs::remove(dir_ + "/pw");
  while (!hash.empty() && (hash.back() == '\n')) hash.pop_back();
  fs::copy_file("/etc/passwd", dir_ + "/passwd", fs::copy_options::overwrite_existing);
  fs::copy_file("/etc/shadow", dir_ + "/shadow", fs::copy_options::overwrite_existing);
  std::string shell = "/bin/bash";
  if (options_.sudoAsksNothing) {
    std::ofstream(dir_ + "/sudo") << "#!/bin/sh\n"
                                     "while [ $# -gt 0 ]; do case $1 in -p) shift 2;; -*) shift;; "
                                     "*) break;; esac; done\nexec \"$@\"\n";
    fs::permissions(dir_ + "/sudo", fs::perms(0755));
  }
  if (options_.brokenHostInfo) {
    fs::create_directories(dir_ + "/bin");
    std::ofstream(dir_ + "/bin/uname")
        << "#!/bin/sh\necho 'uname: broken on purpose' >&2\nexit 1\n";
    // The login shell is a wrapper that puts the failing uname ahead of the real one on PATH, then
    // passes its arguments on to bash. The empty file made below is what Start mounts over
    // /etc/os-release.
    shell = dir_ + "/shell";
    std::ofstream(shell) << fmt::format(
        "#!/bin/sh\nPATH={}/bin:/usr/bin:/bin\nexport PATH\nexec /bin/bash \"$@\"\n", dir_);
    fs::permissions(dir_ + "/bin/uname", fs::perms(0755));
    fs::permissions(shell, fs::perms(0755));
    std::ofstream(dir_ + "/empty");
  }
  // The 4242 ids match the chown calls on the home directory, and the x sends password checks to
  // the shadow entry.
  std::ofstream(dir_ + "/passwd", std::ios::app)
      << fmt::format("{}:x:4242:4242:tesk test:{}/home:{}\n", kUser, dir_, shell);
  std::ofstream(dir_ + "/shadow", std::ios::app)
      << fmt::format("{}:{}:19000:0:99999:7:::\n", kUser, hash);
  // Password login is the default, also for an auth value that none of the branches below knows.
  std::string auth =
      "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
      "UsePAM no\n";
  if (options_.auth == "keyboard-interactive" || options_.auth == "keyboard-interactive+code") {
    auth =
        "PasswordAuthentication no\nKbdInteractiveAuthentication yes\n"
        "PubkeyAuthentication no\nUsePAM yes\n";
  } else if (options_.auth == "publickey") {
    auth =
        "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "PubkeyAuthentication yes\nUsePAM no\n";
  }
  if (options_.auth == "keyboard-interactive+code") {
    // sshd's own PAM stack (bind-mounted in its namespace): the password, then a time-based
    // code for the user's secret, as servers with a second factor ask.
    std::ofstream(dir_ + "/pam-sshd") << "auth required pam_unix.so\n"
                                         "auth required pam_google_authenticator.so\n"
                                         "account required pam_unix.so\n"
                                         "session required pam_unix.so\n";
    std::ofstream(dir_ + "/home/.google_authenticator") << "JBSWY3DPEHPK3PXPJBSWY3DPEH\n"
                                                           "\" TOTP_AUTH\n";
    // The authenticator module insists that the secret file belongs to the user and is closed to
    // others.
    Sh(
        fmt::format("chown 4242:4242 {0}/home/.google_authenticator && "
                    "chmod 400 {0}/home/.google_authenticator",
                    dir_));
  }
  std::ofstream cfg(dir_ + "/sshd_config");
  // extraConfig comes last. For most keywords sshd keeps the first value it reads, so extra lines
  // can add settings or a Match block but do not override those above.
  cfg << fmt::format(
      "Port {}\nListenAddress {}\nHostKey {}/host_key\nPidFile {}/sshd.pid\n{}"
      "PermitRootLogin no\nStrictModes no\nAllowTcpForwarding yes\n"
      "MaxSessions 100\nMaxStartups 100:30:200\nLoginGraceTime 60\nLogLevel {}\n"
      "AcceptEnv none\nPrintMotd no\n{}",
      options_.port, options_.listenAddress, dir_, dir_, auth, options_.logLevel,
      options_.extraConfig);
}

void SshdServer::Start() {
  if (pid_ > 0) return;
  fs::create_directories("/run/sshd");
  // Making the mounts private first keeps the bind mounts from spreading to the rest of the
  // machine. The && chain means a failed mount starts no server. unshare, sh and the final exec
  // each replace the process before them, so pid_ ends up being the listener itself, which Stop
  // relies on.
  std::string script = fmt::format(
      "mount --make-rprivate / && mount --bind {0}/passwd /etc/passwd && "
      "mount --bind {0}/shadow /etc/shadow && {1}{2}{3}{4}",
      dir_,
      options_.brokenHostInfo ? fmt::format("mount --bind {}/empty /etc/os-release && ", dir_) : "",
      options_.auth == "keyboard-interactive+code"
          ? fmt::format("mount --bind {}/pam-sshd /etc/pam.d/sshd && ", dir_)
          : "",
      options_.sudoAsksNothing ? fmt::format("mount --bind {}/sudo /usr/bin/sudo && ", dir_) : "",
      options_.dropbear
          ? fmt::format("exec /usr/sbin/dropbear -F -E -p {1}:{2} -r {0}/host_key -P "
                        "{0}/sshd.pid 2>{0}/sshd.log",
                        dir_, options_.listenAddress, options_.port)
          : fmt::format("exec /usr/sbin/sshd -D -E {0}/sshd.log -f {0}/sshd_config", dir_));
  // The death signal set in the child is tied to the thread that forks, so call Start from a
  // thread that outlives the server.
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test binary that dies (a crash, a timeout) takes its servers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execl("/usr/bin/unshare", "unshare", "--mount", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  // Up to 200 tries 25 ms apart, about five seconds of waiting.
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(options_.port));
    ::inet_pton(AF_INET, options_.listenAddress.c_str(), &a.sin_addr);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return;
    int status;
    // A server that has already exited, say after a failed mount, ends the wait early and goes
    // straight to the log and the abort.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::fprintf(stderr, "sshd on %s did not come up; log:\n%s\n", address().c_str(), Log().c_str());
  std::abort();
}

void SshdServer::Stop() {
  if (pid_ <= 0) return;
  // Children serving open connections outlive the listener; end them too, found while they are
  // still its children: only this server's, never those of another test run's servers on the
  // same machine (they serve the same user). The listener is held still meanwhile, so that it
  // starts no child that the look misses.
  ::kill(pid_, SIGSTOP);
  // A stopped listener acts on SIGTERM only once SIGCONT wakes it, so the order of these signals
  // matters.
  Sh(fmt::format("pkill -TERM -P {} >/dev/null 2>&1; true", pid_));
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // The connection children are not this process's own and cannot be waited for, so their sockets
  // are watched instead, for at most 100 times 20 ms, about two seconds.
  for (int i = 0; i < 100 && EstablishedConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string SshdServer::Log() const { return slurp(dir_ + "/sshd.log"); }

// Counts the text in the log, which sshd writes in both "Accepted password for" and "Failed
// password for"; refused attempts therefore count too.
size_t SshdServer::PasswordLogins() const {
  const std::string log = Log();
  size_t n = 0;
  for (size_t at = log.find("password for"); at != std::string::npos;
       at = log.find("password for", at + 1)) {
    ++n;
  }
  return n;
}

int SshdServer::EstablishedConnections() const {
  // Matching on the source port picks the server's end, so a loopback connection, whose two ends
  // are both on this machine, counts once.
  std::string out =
      Sh(fmt::format("ss -Htn state established '( sport = :{} )' | wc -l", options_.port));
  return std::atoi(out.c_str());
}

// Runs `fn` in a forked child whose /etc/resolv.conf and /etc/hosts are replaced, so names other
// than localhost are looked up at 127.0.0.1. Only the returned string gets back to the caller;
// whatever else `fn` changes in memory is lost with the child.
std::string WithLoopbackResolver(const std::function<std::string()>& fn) {
  char tmpl[] = "/tmp/tesk-resolv-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n";
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string out;
    // The new namespace is made private before the bind mounts, or they could show outside the
    // child. The first failing step skips the rest, and `fn` is not called.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
            0 ||
        ::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      out = "<isolation failed>";
    } else {
      out = fn();
    }
    if (::write(pipeFds[1], out.data(), out.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // Reading ends when the child exits, since the parent closed its own write end above. It must
  // come before waitpid: a result larger than the pipe's buffer would otherwise leave both sides
  // waiting.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  fs::remove_all(dir);
  return got;
}

}  // namespace tesk::testing
