// One authenticated SSH connection on libssh, shared by the direct client and the jump-host
// client. Internal to the SSH layer. The class is one object (a session and the mutex that
// guards it), but what it does falls into three parts, each in a file of its own:
//   session_open.cpp  dialling, the host-key check, the login (key file, password,
//                     keyboard-interactive) and the connection's end;
//   remote_run.cpp    one command in a session of its own, with its input, output bound,
//                     time-out and cancel, and the ending of what it left running on the server;
//   tunnel.cpp        direct-tcpip channels pumped to local sockets: the carried connection to
//                     a server behind a jump host, and local port forwarding;
//   sudo_password.cpp whether the server's sudo asks for the login password, found once, and
//                     how a run that uses sudo then gives it on standard input.
// Ownership: Open hands the connection out as a shared_ptr; each pump holds a reference of its
// own until it ends, and a Listener (owned by whoever asked for it) holds one until it closes.
// Thread-safety: libssh sessions are not thread-safe, so every libssh call on a session happens
// under the connection's mutex, in short non-blocking slices; that lets several commands,
// tunnels and a carried connection share one session at once, from any threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "base/error.h"
#include "ssh/executor.h"

namespace tesk::ssh {

struct ConnectOptions {
  std::string host;  // as dialled; with `port` also the host-key store's key
  int port = 22;
  std::string user;
  std::string password;
  // A private key file tried before the password, and its passphrase (empty: none).
  std::string keyFile;
  std::string keyPassphrase;
  // The server's allowOlderAlgorithms: libssh's default lists with the older algorithms after
  // them (compat.h).
  bool allowOlderAlgorithms = false;
  long connectTimeoutSeconds = 30;
  int transportFd = -1;  // a ready byte stream to use instead of dialling TCP (jump host)
  // The host-key store's key when it is not "host:port": a target reached through a jump host
  // is recorded under both (jumpedHostKeyAddress), as OpenSSH's HostKeyAlias is used for it.
  std::string hostKeyAlias;
};

// What one hop's login takes beside its password: the private key file and its passphrase
// (empty file: none), and whether the server may use older algorithms (ConnectOptions).
struct KeyLogin {
  std::string file;
  std::string passphrase;
  bool allowOlderAlgorithms = false;
};

// sudo_password.cpp. Whether a command uses sudo: it names it as a word anywhere (a grep for
// the word counts too, which costs only the check).
bool usesSudo(std::string_view command);
// The command as sent where sudo asks for a password: the shell reads the password's line from
// standard input first, and each sudo of the command (every invocation, in pipes, lists and
// `sudo sh -c` alike) is a function that hands it to `sudo -k -S -p ''`, followed by the rest of
// the input, which the command's own reader then gets as before.
std::string withSudoPassword(const std::string& command);

class Listener;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // --- Opening and the end (session_open.cpp) ---

  // The error's text is the bare cause; callers add their own context ("failed to dial: ...").
  static Result<std::shared_ptr<Connection>> Open(const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens and closes a session: true when the connection still works.
  bool Alive();
  // True when the server has closed or reset the connection, as far as can be told without a
  // round trip (what is waiting on the socket), or when a command found it silent past the
  // limits; a link silent for a shorter time counts as open.
  bool PeerGone();
  // Opens the session that the next command will run in, ahead of it: true when the server
  // opened it within a few of this connection's recent round trips (`floor` at least). How a kept
  // connection that sat idle is known to still reach its server (a cut link leaves nothing on
  // the socket to tell) without a question of its own: the command needs the session anyway.
  // A connection that misses the bound is given up on (PeerGone says so from then on).
  bool OpensSession(std::chrono::milliseconds floor);
  // Sends an SSH_MSG_IGNORE, which asks for no answer: an idle connection keeps its route through
  // firewalls and address translators, and a server that is gone answers with a reset, which
  // PeerGone then sees on the socket. Never blocks on the network.
  void KeepAlive();
  // Ends the connection and every byte pump riding on it, within a bounded time whatever the
  // pumps' local peers do (a pump notices within one poll slice). A second call reports an error.
  Status Close();

  // --- Commands (remote_run.cpp) ---

  // Runs one command in a session of its own. `runPrefix` is the context of a failed run
  // ("failed to run command" or "failed to run command on jumphost"). Nothing is sent when the
  // call running on this thread is already cancelled. A command that uses sudo, on a server whose
  // sudo asks for a password, gets the login password on its standard input, before the
  // options' input, and each sudo in it reads it from there (sudo_password.cpp).
  Result<std::string> Run(const std::string& command, const CommandOptions& options,
                          const std::string& runPrefix = "failed to run command");

  // --- sudo (sudo_password.cpp) ---

  // True once a command that uses sudo has found that the server's sudo asks for a password and
  // took the login password; its runs give it on standard input from then on.
  bool GivesSudoPassword() const { return sudo_.load() == SudoNeed::Password; }

  // --- Tunnels (tunnel.cpp) ---

  // Copies bytes between `localFd` and a direct-tcpip channel to host:port, on a thread of its
  // own. `untilRemoteEnds`: keep going after the local side ends, until the remote side does;
  // otherwise stop as soon as either side ends. Takes ownership of localFd.
  Status StartPump(int localFd, const std::string& host, int port, bool untilRemoteEnds);
  // Pump threads not yet reaped; a finished pump is reaped when the next one starts, so this
  // stays at the number of connections in flight however long a tunnel lives.
  size_t PumpCount();
  // Listens locally and pumps each accepted connection to `remote`.
  Result<std::unique_ptr<Listener>> Forward(const std::string& localAddress,
                                            const std::string& remoteAddress, bool untilRemoteEnds);

 private:
  Connection() = default;
  // How long a waiting reader sleeps at most before it looks again; data for a session that
  // another thread has already pulled off the socket is thus seen within this bound.
  static constexpr std::chrono::milliseconds kPollSlice{10};
  struct Pump {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // session_open.cpp
  static std::string authenticate(ssh_session s, const ConnectOptions& o,
                                  const std::string& address);
  // What the sudo look that went out with a command found (runSent's `look`).
  struct SudoLook {
    bool passed = false;          // sudo needs nothing (or there is none): the command ran
    std::optional<Error> failed;  // sudo -n refused, as the look on its own would have failed
  };
  // remote_run.cpp: the run itself, the command and its input as sent (after the sudo
  // password when there is one). With `look`, the command goes out behind a `sudo -n true` in
  // the same session, and runs only when that passes: the look costs no exchange of its own.
  Result<std::string> runSent(const std::string& command, const CommandOptions& options,
                              const std::string& runPrefix, SudoLook* look = nullptr);
  // remote_run.cpp: after a cancel or a time-out, ends on the server what the run marked
  // `marker` started.
  void endRemoteRun(const std::string& marker);
  // sudo_password.cpp: what this server's sudo needs, found at the first ask (one `sudo -n`, and
  // at most one attempt with the password); an error when sudo asks for a password that this
  // login cannot give. Later asks answer at once.
  // `looked`: how a look that went out with a command failed, where one did.
  enum class SudoNeed { Unknown, Nothing, Password, Refused };
  Result<SudoNeed> sudoNeed(const std::optional<Error>& looked = std::nullopt);
  // tunnel.cpp
  void pump(ssh_channel ch, int localFd, bool untilRemoteEnds);
  void joinPumps();
  // Joins the pumps that have ended; pumpsMu_ held.
  void reapFinishedPumps();

  // The longest of the recent session opens, the connection's own measure of its round trip
  // (zero before the first); mu_ held.
  std::chrono::nanoseconds recentRoundTripLocked() const;
  void noteRoundTripLocked(std::chrono::nanoseconds took);

  std::mutex mu_;
  ssh_session session_ = nullptr;
  bool closed_ = false;
  // A session opened ahead by OpensSession, which the next command takes; under mu_.
  ssh_channel spare_ = nullptr;
  // How long the last session opens took, from the request to the server's confirmation (a
  // round trip and the server's bookkeeping); under mu_.
  std::array<std::chrono::nanoseconds, 8> opens_{};
  std::size_t nextOpen_ = 0;
  // Set when a run found the server silent past the limits: the connection is given up on (a
  // kept one is replaced before anything else is sent on it).
  std::atomic<bool> silent_{false};
  std::atomic<bool> stopping_{false};
  std::mutex pumpsMu_;
  std::vector<Pump> pumps_;
  std::string user_;
  std::string address_;       // host:port as dialled
  std::string password_;      // the login password, which a sudo that asks for one is given
  long timeoutSeconds_ = 30;  // the session's limit on a blocking call, as opened
  std::mutex sudoMu_;         // held while sudoNeed finds the answer
  std::atomic<SudoNeed> sudo_{SudoNeed::Unknown};
  std::string sudoRefusal_;  // why sudo cannot be used, when sudo_ is Refused; under sudoMu_
};

// A local listening socket whose accepted connections are carried over an SSH connection
// (tunnel.cpp). Close() (or destruction) stops accepting; connections already accepted run on
// until they end or the SSH connection closes.
class Listener {
 public:
  Listener(std::shared_ptr<Connection> conn, int fd, std::string remote, bool untilRemoteEnds);
  ~Listener();
  std::string Address() const;
  void Close();

 private:
  void acceptLoop();
  std::shared_ptr<Connection> conn_;
  int fd_;
  std::string remote_;
  bool untilRemoteEnds_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace tesk::ssh
