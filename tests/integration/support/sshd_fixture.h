// Real OpenSSH servers on loopback for the integration tests: each runs from its own temporary
// directory (host keys, config, log) in a private mount namespace where /etc/passwd and
// /etc/shadow are copies that carry the test user, so the machine's own files never change.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <functional>
#include <string>

namespace tesk::testing {

struct SshdOptions {
  std::string listenAddress = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::string logLevel = "VERBOSE";
  // A host whose /etc/os-release is missing and whose "uname" always fails.
  bool brokenHostInfo = false;
  // A host whose sudo needs nothing: it drops its options and runs the command as the caller.
  bool sudoAsksNothing = false;
  // How the server lets users log in: "password", "keyboard-interactive" (passwords through
  // PAM only, a common hardened set-up), "keyboard-interactive+code" (the password, then a
  // one-time code from pam_google_authenticator) or "publickey".
  std::string auth = "password";
  // The host key's type as ssh-keygen names it: "rsa" for a server whose only host key
  // algorithm is ssh-rsa.
  std::string hostKeyType = "ed25519";
  // Lines added to sshd_config: the algorithm lists of a server that was never updated.
  std::string extraConfig = {};
  // Dropbear (Debian's dropbear-bin) instead of OpenSSH: password logins, its own host key
  // (ed25519), its own defaults; extraConfig and the other auth modes do not apply.
  bool dropbear = false;
};

class SshdServer {
 public:
  static constexpr const char* kUser = "tesktest";
  static constexpr const char* kPassword = "Pw-'quoted' $x";

  explicit SshdServer(SshdOptions options = {});
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  void Start();  // aborts the test run with a clear message when sshd does not come up
  void Stop();
  void RegenerateHostKeys();  // takes effect at the next Start
  // Lets the holder of the key log in as the test user (a line as in authorized_keys).
  void AuthorizeKey(const std::string& publicKeyLine);

  const std::string& host() const { return options_.listenAddress; }
  int port() const { return options_.port; }
  std::string address() const { return host() + ":" + std::to_string(port()); }
  pid_t pid() const { return pid_; }
  std::string Log() const;
  // How many password logins the server has seen so far, refused or accepted: a password that
  // went out shows here.
  size_t PasswordLogins() const;
  // Established TCP connections whose local end is this server's port.
  int EstablishedConnections() const;

 private:
  void writeFiles();
  SshdOptions options_;
  std::string dir_;
  pid_t pid_ = -1;
};

// Finds a free TCP port on the given loopback address.
int FreePort(const std::string& host = "127.0.0.1");
// Runs a shell command on this machine, returning its standard output.
std::string Sh(const std::string& command, int* status = nullptr);

// Runs `fn` in a child process whose /etc/resolv.conf names only 127.0.0.1 (where nothing
// answers) and whose /etc/hosts is empty, and returns what it returned.
std::string WithLoopbackResolver(const std::function<std::string()>& fn);

// The shared servers of the integration binary: a jump host on 127.0.0.1 and a target on
// 127.0.0.3 that the tests reach through it, both started once per binary.
SshdServer& JumpServer();
SshdServer& TargetServer();

}  // namespace tesk::testing
