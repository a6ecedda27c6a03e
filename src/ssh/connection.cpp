#include "ssh/connection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <type_traits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libssh/callbacks.h>

#include "core/cancel.h"
#include "core/platform.h"
#include "core/rules.h"
#include "core/timefmt.h"
#include "ssh/known_hosts.h"
#include "ssh/net_platform.h"

namespace tesk::ssh {
namespace {

// How long a waiting reader sleeps at most before it looks again; data for a session that another
// thread has already pulled off the socket is thus seen within this bound.
constexpr std::chrono::milliseconds kPollSlice{10};

ErrorKind classifyConnectError(const std::string& msg) {
  if (msg.find("refused") != std::string::npos) return ErrorKind::ConnectionRefused;
  if (msg.find("imeout") != std::string::npos || msg.find("timed out") != std::string::npos) {
    return ErrorKind::Timeout;
  }
  if (msg.find("resolve") != std::string::npos || msg.find("unreachable") != std::string::npos) {
    return ErrorKind::Unreachable;
  }
  return ErrorKind::Other;
}

struct ExitSignal {
  std::string name;
};

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* userdata) {
  static_cast<ExitSignal*>(userdata)->name = signal ? signal : "";
}

// libssh keeps a freed channel alive until the server confirms the close, and may still deliver
// its exit status or signal then: the callbacks, which point into the caller's stack frame, must
// come off first.
void releaseChannel(ssh_channel ch, ssh_channel_callbacks cb) {
  ssh_remove_channel_callbacks(ch, cb);
  ssh_channel_close(ch);
  ssh_channel_free(ch);
}

// A value no other run carries. The command is sent with it exported (`export LC_TESK_RUN=…;`),
// so every process the command starts has it in its initial environment, those that sudo starts
// included (sudo keeps LC_* variables by default), while the shell still hands its last command
// over by exec as it would without it.
std::string newRunMarker() {
  static std::atomic<std::uint32_t> counter{0};
  static const std::uint32_t seed = std::random_device{}();
  return fmt::format("{:08x}{:08x}", seed, counter.fetch_add(1) ^ std::random_device{}());
}

// Ends the marked processes of the run's own sessions, as root where sudo lets the login user
// without a password (a command run through sudo runs as root), else as the login user.
//
// The marker alone is too wide: a step that starts a service leaves a daemon that carries it too,
// and the daemon must outlive a cancel of the step. What tells them apart is the session. The
// run's own sessions are:
//  - the one sshd made for the command: its leader is a child of the sshd that serves this
//    connection (found as the parent of the leader of this script's own session, which sshd made
//    the same way);
//  - a terminal session that a process of a run's session opened for a command it runs (sudo
//    with use_pty, `script`): its leader is marked, has a controlling terminal and a marked
//    parent in a run's session. A daemon gives its terminal up when it makes its session
//    (`setsid`, start-stop-daemon, daemon(3)), which is what keeps it out;
//  - a session whose leader is gone (the shell exited, its children hold the output open): the
//    run's when one of its marked processes writes into a pipe of that sshd, which only the
//    run's own output is. Seen only as root, since sshd cannot be inspected otherwise.
// Sessions 0 and 1 are never the run's. Only a pid found marked a moment before is signalled:
// one with the marker in its environment, or the shell that sshd started with the marker's
// `export` as its command (the shell's own environment never holds it). That shell is stopped
// first, so that it cannot go on to its next command when the one it waits for dies; each batch
// is stopped before it is killed so that none forks in between, and a few rounds catch what was
// started while the previous one was being ended.
std::string endRunCommand(const std::string& marker) {
  // The script is single-quoted on the remote command line: it holds no single quote. `lm`
  // recognises the shell by the `export LC_TESK_RUN=…; ` that Run puts before the command.
  static constexpr const char* kScript = R"(
st() { l=; read -r l </proc/$1/stat || return 1; set -- ${l##*) }; pp=$2; sd=$4; tt=$5; }
mk() { grep -qzx "$m" /proc/$1/environ; }
lm() { grep -qz "^export $m; " /proc/$1/cmdline; }
pi() { ls -l /proc/$1/fd/ | sed -n "s/.*-> pipe:\[\([0-9]*\)\]\$/\1/p"; }
has() { case " $1 " in *" $2 "*) return 0;; esac; return 1; }
st $1 && st $sd && P=$pp || exit 0
F=$(echo $(pi $P))
R=
n=0
while [ $n -lt 5 ]; do
  n=$((n+1))
  M=$(grep -lzx "$m" /proc/[0-9]*/environ | sed "s|^/proc/||;s|/environ\$||")
  g=1
  while [ $g = 1 ]; do
    g=0
    for p in $M; do
      st $p || continue
      s=$sd
      [ "$s" -gt 1 ] && ! has "$R" $s || continue
      if st $s; then
        [ "$sd" = $s ] || continue
        if [ "$pp" = "$P" ]; then :
        elif [ "$tt" != 0 ] && mk $s && mk $pp && st $pp && has "$R" $sd; then :
        else continue; fi
      else
        k=; for i in $(pi $p); do has "$F" $i && k=1; done
        [ -n "$k" ] || continue
      fi
      R="$R $s"; g=1
    done
  done
  T=
  for s in $R; do st $s && [ "$pp" = "$P" ] && ! mk $s && lm $s && T="$T $s"; done
  for p in $M; do [ $p -gt 1 ] && mk $p && st $p && has "$R" $sd && T="$T $p"; done
  [ -n "$T" ] || break
  kill -STOP $T; kill -KILL $T
done
exit 0
)";
  // `$$` is the login shell of this second session: the inner script starts from it.
  return "S='m=LC_TESK_RUN=" + marker + kScript +
         "'; sudo -n sh -c \"$S\" sh $$ 2>/dev/null || sh -c \"$S\" sh $$ 2>/dev/null; true";
}

void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace

namespace {

std::string methodNames(int methods) {
  std::vector<std::string> names;
  if (methods & SSH_AUTH_METHOD_PUBLICKEY) names.emplace_back("publickey");
  if (methods & SSH_AUTH_METHOD_PASSWORD) names.emplace_back("password");
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) names.emplace_back("keyboard-interactive");
  if (methods & SSH_AUTH_METHOD_HOSTBASED) names.emplace_back("hostbased");
  if (methods & SSH_AUTH_METHOD_GSSAPI_MIC) names.emplace_back("gssapi-with-mic");
  if (names.empty()) return "no method";
  return fmt::format("{}", fmt::join(names, ", "));
}

// Overwrites a secret's bytes before its memory goes back to the allocator.
void wipeSecret(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

bool asksForPassword(std::string_view prompt) {
  std::string lower(prompt);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find("password") != std::string::npos;
}

// Keyboard-interactive as servers use it for passwords (PAM): each round's prompts are
// answered with the password where they ask for one; a prompt that asks for anything else (a
// one-time code) or asks again for the password (it was wrong) ends the login with a text that
// says so. Empty: logged in.
std::string keyboardInteractive(ssh_session s, const std::string& password) {
  bool answered = false;
  for (int round = 0; round < 8; ++round) {
    const int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return ssh_get_error(s);
    if (rc != SSH_AUTH_INFO) return "password refused";
    const int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      char echo = 0;
      const char* prompt = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      const std::string text = prompt ? prompt : "";
      if (echo || !asksForPassword(text)) {
        return fmt::format("the server asks \"{}\", which only a person can answer",
                           toValidUtf8(text));
      }
      if (answered) return "password refused";
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
        return ssh_get_error(s);
      }
    }
    if (prompts > 0) answered = true;
  }
  return "password refused";
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// The private key of a key file (OpenSSH or PEM format), read only when no one but this user
// may read it. The passphrase never appears in the error.
Result<KeyHandle> loadPrivateKey(const std::string& file, const std::string& passphrase) {
  auto text = readSecretFile(file);
  if (!text) return fail(Error("cannot use the key file: " + text.error().text(), ErrorKind::InvalidInput));
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(text->c_str(),
                                               passphrase.empty() ? nullptr : passphrase.c_str(),
                                               nullptr, nullptr, &key);
  wipeSecret(*text);
  if (rc != SSH_OK || key == nullptr) {
    return fail(Error(fmt::format("cannot use the key file {}: not a private key, or {}", file,
                                  passphrase.empty() ? "it needs a passphrase"
                                                     : "the passphrase is wrong"),
                      ErrorKind::Authentication));
  }
  return KeyHandle(key);
}

}  // namespace

Result<bool> keyFileNeedsPassphrase(const std::string& file) {
  auto text = readSecretFile(file);
  if (!text) return fail(Error("cannot use the key file: " + text.error().text(), ErrorKind::InvalidInput));
  ssh_key key = nullptr;
  // An empty passphrase is what libssh gives a locked key when asked with none: its refusal
  // says the key is locked, where a text that is no key at all fails the same way, so the
  // file's own opening line tells the two apart.
  const int rc = ssh_pki_import_privkey_base64(text->c_str(), "", nullptr, nullptr, &key);
  const bool isKey = text->find("PRIVATE KEY-----") != std::string::npos;
  wipeSecret(*text);
  if (rc == SSH_OK && key != nullptr) {
    ssh_key_free(key);
    return false;
  }
  if (!isKey) {
    return fail(Error(fmt::format("cannot use the key file {}: not a private key", file),
                      ErrorKind::InvalidInput));
  }
  return true;
}

// Logs in with the password by the password method or, where the server takes passwords only
// through keyboard-interactive (a common hardened set-up, PAM behind it), by that. Empty: logged
// in; otherwise why not, naming the methods the server accepts when none of them takes a
// password, so "password refused" means a wrong password and nothing else.
std::string Connection::authenticate(ssh_session s, const ConnectOptions& o,
                                     const std::string& address) {
  const std::string& password = o.password;
  if (!o.keyFile.empty()) {
    auto key = loadPrivateKey(o.keyFile, o.keyPassphrase);
    if (!key) return key.error().text();
    const int rc = ssh_userauth_publickey(s, nullptr, key->get());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return ssh_get_error(s);
    // Refused: the password is the way left, where there is one.
    if (password.empty()) {
      const int methods = ssh_userauth_list(s, nullptr);
      return fmt::format("the key {} was refused (the server at {} accepts: {})", o.keyFile,
                         address, methodNames(methods));
    }
  }
  // The password method first: what most servers take, in one round trip. Its refusal carries
  // the methods the server accepts.
  int rc = ssh_userauth_password(s, nullptr, password.c_str());
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return ssh_get_error(s);
  const int methods = ssh_userauth_list(s, nullptr);
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) return keyboardInteractive(s, password);
  if (methods & SSH_AUTH_METHOD_PASSWORD) return "password refused";
  return fmt::format("the server at {} accepts only: {}", address, methodNames(methods));
}

Result<std::shared_ptr<Connection>> Connection::Open(const ConnectOptions& o) {
  initLibssh();
  const std::string address = fmt::format("{}:{}", o.host, o.port);
  if (o.host.empty()) return fail("dial tcp " + address + ": missing address", ErrorKind::InvalidInput);
  if (o.host.find_first_of("@ \t\r\n") != std::string::npos) {
    return fail(fmt::format("dial tcp {}: invalid host", address), ErrorKind::InvalidInput);
  }
  if (o.port < 1 || o.port > 65535) {
    return fail(fmt::format("dial tcp {}: invalid port", address), ErrorKind::InvalidInput);
  }

  std::shared_ptr<Connection> c(new Connection());
  c->user_ = o.user;
  ssh_session s = ssh_new();
  if (!s) return fail("ssh: cannot allocate a session");
  c->session_ = s;  // freed by the destructor on every failure path below

  bool no = false;
  unsigned int port = static_cast<unsigned int>(o.port);
  long timeout = o.connectTimeoutSeconds;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  if (ssh_options_set(s, SSH_OPTIONS_HOST, o.host.c_str()) != SSH_OK) {
    c->closed_ = true;
    return fail(fmt::format("dial tcp {}: invalid host name", address), ErrorKind::InvalidInput);
  }
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, o.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (o.transportFd >= 0) {
    socket_t fd = o.transportFd;
    ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  }

  if (ssh_connect(s) != SSH_OK) {
    std::string msg = ssh_get_error(s);
    c->closed_ = true;
    return fail(fmt::format("dial tcp {}: {}", address, msg), classifyConnectError(msg));
  }

  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) {
    c->closed_ = true;
    ssh_disconnect(s);
    return fail(fmt::format("ssh: handshake with {} failed: no host key", address), ErrorKind::HostKey);
  }
  char* b64 = nullptr;
  ssh_pki_export_pubkey_base64(key, &b64);
  std::string keyType = ssh_key_type_to_char(ssh_key_type(key));
  std::string keyText = b64 ? b64 : "";
  ssh_string_free_char(b64);
  ssh_key_free(key);
  if (auto st = checkHostKey(address, keyType, keyText); !st) {
    c->closed_ = true;
    ssh_disconnect(s);
    return fail(st.error());
  }

  std::string why = authenticate(s, o, address);
  if (!why.empty()) {
    c->closed_ = true;
    ssh_disconnect(s);
    return fail(fmt::format("ssh: unable to authenticate user {} at {}: {}", o.user, address, why),
                ErrorKind::Authentication);
  }
  return c;
}

Connection::~Connection() {
  stopping_ = true;
  joinPumps();
  std::lock_guard lock(mu_);
  if (session_) {
    if (!closed_) ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
  }
}

void Connection::joinPumps() {
  std::vector<Pump> pumps;
  {
    std::lock_guard lock(pumpsMu_);
    pumps.swap(pumps_);
  }
  for (auto& p : pumps) {
    if (p.thread.get_id() == std::this_thread::get_id()) {
      p.thread.detach();
    } else if (p.thread.joinable()) {
      p.thread.join();
    }
  }
}

void Connection::reapFinishedPumps() {
  for (auto it = pumps_.begin(); it != pumps_.end();) {
    if (*it->finished && it->thread.get_id() != std::this_thread::get_id()) {
      // Finished: the join only waits for the thread's last few instructions.
      if (it->thread.joinable()) it->thread.join();
      it = pumps_.erase(it);
    } else {
      ++it;
    }
  }
}

Status Connection::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("ssh: connection already closed", ErrorKind::NotConnected);
  }
  stopping_ = true;
  joinPumps();
  std::lock_guard lock(mu_);
  closed_ = true;
  ssh_disconnect(session_);
  return {};
}

size_t Connection::PumpCount() {
  std::lock_guard lock(pumpsMu_);
  reapFinishedPumps();
  return pumps_.size();
}

bool Connection::Alive() {
  std::lock_guard lock(mu_);
  if (closed_ || !ssh_is_connected(session_)) return false;
  ssh_channel ch = ssh_channel_new(session_);
  if (!ch) return false;
  bool ok = ssh_channel_open_session(ch) == SSH_OK;
  if (ok) ssh_channel_close(ch);
  ssh_channel_free(ch);
  return ok;
}

void Connection::endRemoteRun(const std::string& marker) {
  // Runs before the KILL that SSH delivers: that signal reaches only processes of the login user,
  // and through sudo it would end sudo itself and leave the command it started running as root,
  // orphaned. A second session finds the run's processes by their marker and ends those of the
  // command's own sessions, leaving what the command detached on purpose (endRunCommand says
  // how they are told apart). Bounded: a connection that no longer answers is given up on.
  constexpr std::chrono::seconds kLimit{5};
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  const std::string command = endRunCommand(marker);
  ssh_channel ch = nullptr;
  enum class Stage { Open, Exec, Wait } stage = Stage::Open;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !ssh_is_connected(session_)) break;
      ssh_set_blocking(session_, 0);
      bool failed = false;
      if (stage == Stage::Open) {
        if (!ch) ch = ssh_channel_new(session_);
        const int rc = ch ? ssh_channel_open_session(ch) : SSH_ERROR;
        if (rc == SSH_OK) stage = Stage::Exec;
        failed = rc == SSH_ERROR;
      }
      if (stage == Stage::Exec) {
        const int rc = ssh_channel_request_exec(ch, command.c_str());
        if (rc == SSH_OK) stage = Stage::Wait;
        failed = rc == SSH_ERROR;
      }
      bool done = false;
      if (stage == Stage::Wait) {
        char sink[512];
        for (int stream = 0; stream < 2; ++stream) {
          while (ssh_channel_read_nonblocking(ch, sink, sizeof sink, stream) > 0) {
          }
        }
        done = ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch);
      }
      ssh_set_blocking(session_, 1);
      if (failed || done) break;
      fd = ssh_get_fd(session_);
    }
    net::waitReadable({fd}, kPollSlice);
  }
  if (ch) {
    std::lock_guard lock(mu_);
    ssh_set_blocking(session_, 0);
    ssh_channel_close(ch);
    ssh_set_blocking(session_, 1);
    ssh_channel_free(ch);
  }
}

static std::string formatBytes(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

Result<std::string> Connection::Run(const std::string& command, const CommandOptions& options,
                                    const std::string& runPrefix) {
  // A call cancelled before its command went out sends nothing more: the operator's cancel
  // must stop a group of commands between two of them, not only during one.
  if (cancelRequested()) {
    return fail(fmt::format("{}: {}, stderr: ", runPrefix, kCancelledText), ErrorKind::Cancelled);
  }
  const auto& timeout = options.timeout;
  ExitSignal exitSignal;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &exitSignal;
  callbacks.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&callbacks);

  const auto start = std::chrono::steady_clock::now();
  const std::string marker = newRunMarker();
  const std::string sent = "export LC_TESK_RUN=" + marker + "; " + command;
  ssh_channel ch = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !ssh_is_connected(session_)) {
      return fail("failed to create session: ssh: connection closed", ErrorKind::NotConnected);
    }
    ch = ssh_channel_new(session_);
    if (!ch || ssh_channel_open_session(ch) != SSH_OK) {
      std::string why = ssh_get_error(session_);
      if (ch) ssh_channel_free(ch);
      return fail("failed to create session: ssh: " + why, ErrorKind::NotConnected);
    }
    ssh_set_channel_callbacks(ch, &callbacks);
    if (ssh_channel_request_exec(ch, sent.c_str()) != SSH_OK) {
      std::string why = ssh_get_error(session_);
      releaseChannel(ch, &callbacks);
      return fail(fmt::format("{}: ssh: exec request refused: {}, stderr: ", runPrefix, why),
                  ErrorKind::CommandFailed);
    }
    // The input, then its end at once: a command that reads its input (cat, read, a prompt)
    // would otherwise wait for ever. The input is small (an option file), so the blocking
    // write fits the channel's window and does not hold the session long.
    if (!options.input.empty() &&
        ssh_channel_write(ch, options.input.data(), static_cast<uint32_t>(options.input.size())) !=
            static_cast<int>(options.input.size())) {
      std::string why = ssh_get_error(session_);
      ssh_channel_request_send_signal(ch, "KILL");
      releaseChannel(ch, &callbacks);
      return fail(fmt::format("{}: ssh: cannot send the command's input: {}, stderr: ", runPrefix, why),
                  ErrorKind::CommandFailed);
    }
    ssh_channel_send_eof(ch);
  }

  std::string out, err;
  std::vector<char> buf(32768);
  bool lost = false;
  while (true) {
    bool progressed = false;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      for (int stream = 0; stream < 2; ++stream) {
        while (true) {
          int n = ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()), stream);
          if (n > 0) {
            (stream == 0 ? out : err).append(buf.data(), static_cast<size_t>(n));
            progressed = true;
            if (out.size() + err.size() > options.maxOutput) break;
            continue;
          }
          if (n == SSH_ERROR) lost = true;
          break;
        }
      }
      if (!progressed && !lost) {
        // Once the remote side has sent EOF, the read calls stop taking packets off the socket;
        // this takes whatever is waiting (exit status, close) without blocking.
        ssh_set_blocking(session_, 0);
        ssh_channel_get_exit_status(ch);
        ssh_set_blocking(session_, 1);
      }
      closed = ssh_channel_is_closed(ch) || !ssh_is_connected(session_);
      if (closed && !lost) {
        // Anything still buffered arrived before the close; take it too.
        for (int stream = 0; stream < 2; ++stream) {
          int n;
          while ((n = ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()), stream)) > 0) {
            (stream == 0 ? out : err).append(buf.data(), static_cast<size_t>(n));
          }
        }
      }
    }
    if (out.size() + err.size() > options.maxOutput) {
      if (!closed && !lost) endRemoteRun(marker);
      {
        std::lock_guard lock(mu_);
        ssh_channel_request_send_signal(ch, "KILL");
        releaseChannel(ch, &callbacks);
      }
      return fail(fmt::format("{}: the command's output passed {}, the most one command may "
                              "return; the command was ended, stderr: {}",
                              runPrefix, formatBytes(options.maxOutput),
                              err.substr(0, std::min<size_t>(err.size(), 4096))),
                  ErrorKind::CommandFailed);
    }
    if (closed || lost) break;
    if (cancelRequested()) {
      // The operator gave up on this call: end the command as a time-out would.
      endRemoteRun(marker);
      {
        std::lock_guard lock(mu_);
        ssh_channel_request_send_signal(ch, "KILL");
        releaseChannel(ch, &callbacks);
      }
      return fail(fmt::format("{}: {}, stderr: {}", runPrefix, kCancelledText, err),
                  ErrorKind::Cancelled);
    }
    if (timeout && std::chrono::steady_clock::now() - start >= *timeout) {
      endRemoteRun(marker);
      {
        std::lock_guard lock(mu_);
        ssh_channel_request_send_signal(ch, "KILL");  // a refusal changes nothing: we stop waiting
        releaseChannel(ch, &callbacks);
      }
      return fail(fmt::format("command timeout after {}", formatDuration(*timeout)), ErrorKind::Timeout);
    }
    if (!progressed) {
      int fd;
      {
        std::lock_guard lock(mu_);
        fd = ssh_get_fd(session_);
      }
      net::waitReadable({fd}, kPollSlice);
    }
  }

  int status = -1;
  {
    std::lock_guard lock(mu_);
    if (!lost && ssh_is_connected(session_)) status = ssh_channel_get_exit_status(ch);
    releaseChannel(ch, &callbacks);
  }
  std::string cause;
  if (lost) {
    cause = "ssh: session lost while the command ran";
  } else if (!exitSignal.name.empty()) {
    cause = fmt::format("Process exited with signal {}", exitSignal.name);
  } else if (status < 0) {
    cause = "wait: remote command exited without exit status or exit signal";
  } else if (status != 0) {
    cause = fmt::format("Process exited with status {}", status);
  } else {
    return out;
  }
  return fail(fmt::format("{}: {}, stderr: {}", runPrefix, cause, err), ErrorKind::CommandFailed);
}

Status Connection::StartPump(int localFd, const std::string& host, int port, bool untilRemoteEnds) {
  ssh_channel ch = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_ || stopping_) {
      net::closeFd(localFd);
      return fail("ssh: connection closed", ErrorKind::NotConnected);
    }
    ch = ssh_channel_new(session_);
    if (!ch || ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
      std::string why = ssh_get_error(session_);
      if (ch) ssh_channel_free(ch);
      net::closeFd(localFd);
      return fail(fmt::format("ssh: open direct-tcpip channel to {}:{}: {}", host, port, why),
                  ErrorKind::Unreachable);
    }
  }
  std::lock_guard lock(pumpsMu_);
  reapFinishedPumps();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([self = shared_from_this(), ch, localFd, untilRemoteEnds, finished] {
      self->pump(ch, localFd, untilRemoteEnds);
      *finished = true;
    });
    pumps_.push_back(Pump{std::move(t), std::move(finished)});
  } catch (const std::system_error& e) {
    std::lock_guard sessionLock(mu_);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    net::closeFd(localFd);
    return fail(fmt::format("ssh: cannot start a pump: {}", e.what()));
  }
  return {};
}

void Connection::pump(ssh_channel ch, int localFd, bool untilRemoteEnds) {
  // Nothing here may block: a peer that stops reading (or a far end that stops taking data)
  // only parks its bytes in these buffers, and Close is noticed within one poll slice.
  // Bytes read from one side leave that side's buffer only once the other side took them all,
  // so nothing is ever dropped on a short write.
  net::setNonBlocking(localFd);
  constexpr size_t kChunk = 32768;
  std::vector<char> toRemote, toLocal;
  size_t toRemoteAt = 0, toLocalAt = 0;
  bool localEof = false;   // the local peer sent its end
  bool remoteEof = false;  // the channel sent its end (or failed)
  bool eofSent = false;
  bool broken = false;     // a side failed: nothing more can be delivered
  while (!stopping_ && !broken) {
    bool progressed = false;
    int sessionFd = -1;
    if (!localEof && toRemoteAt == toRemote.size()) {
      toRemote.resize(kChunk);
      long n = net::readSome(localFd, toRemote.data(), toRemote.size());
      toRemote.resize(n > 0 ? static_cast<size_t>(n) : 0);
      toRemoteAt = 0;
      if (n > 0) {
        progressed = true;
      } else if (n != -2) {
        localEof = true;
        progressed = true;
      }
    }
    {
      std::lock_guard lock(mu_);
      sessionFd = ssh_get_fd(session_);
      if (toRemoteAt < toRemote.size()) {
        // Only what the peer's window takes, so the write never waits inside libssh; the rest
        // goes once the window opens again.
        uint32_t window = ssh_channel_window_size(ch);
        if (window > 0) {
          size_t len = std::min<size_t>(window, toRemote.size() - toRemoteAt);
          int w = ssh_channel_write(ch, toRemote.data() + toRemoteAt, static_cast<uint32_t>(len));
          if (w == SSH_ERROR) {
            broken = true;
          } else if (w > 0) {
            toRemoteAt += static_cast<size_t>(w);
            progressed = true;
          }
        }
      }
      if (localEof && toRemoteAt == toRemote.size() && !eofSent && !broken) {
        ssh_channel_send_eof(ch);
        eofSent = true;
      }
      if (!remoteEof && !broken && toLocalAt == toLocal.size()) {
        toLocal.resize(kChunk);
        int n = ssh_channel_read_nonblocking(ch, toLocal.data(), static_cast<uint32_t>(toLocal.size()), 0);
        toLocal.resize(n > 0 ? static_cast<size_t>(n) : 0);
        toLocalAt = 0;
        if (n > 0) {
          progressed = true;
        } else if (n == SSH_ERROR || n == SSH_EOF || ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) {
          remoteEof = true;
        }
      }
    }
    if (toLocalAt < toLocal.size()) {
      long w = net::writeSome(localFd, toLocal.data() + toLocalAt, toLocal.size() - toLocalAt);
      if (w > 0) {
        toLocalAt += static_cast<size_t>(w);
        progressed = true;
      } else if (w == -1) {
        broken = true;  // the local peer is gone
      }
    }
    const bool remoteDelivered = remoteEof && toLocalAt == toLocal.size();
    const bool localDelivered = localEof && eofSent;
    if (remoteDelivered) break;
    if (localDelivered && !untilRemoteEnds) break;
    if (!progressed) {
      const bool wantLocalInput = !localEof && toRemoteAt == toRemote.size();
      net::waitFor({wantLocalInput ? localFd : -1, sessionFd},
                   {toLocalAt < toLocal.size() ? localFd : -1}, kPollSlice);
    }
  }
  {
    std::lock_guard lock(mu_);
    if (!closed_) ssh_channel_close(ch);
    ssh_channel_free(ch);
  }
  net::closeFd(localFd);
}

Result<std::unique_ptr<Listener>> Connection::Forward(const std::string& localAddress,
                                                      const std::string& remoteAddress,
                                                      bool untilRemoteEnds) {
  auto fd = net::listenTcp(localAddress);
  if (!fd) return fail(fmt::format("failed to listen on {}: {}", localAddress, fd.error().text()), ErrorKind::Io);
  return std::make_unique<Listener>(shared_from_this(), *fd, remoteAddress, untilRemoteEnds);
}

Listener::Listener(std::shared_ptr<Connection> conn, int fd, std::string remote, bool untilRemoteEnds)
    : conn_(std::move(conn)), fd_(fd), remote_(std::move(remote)), untilRemoteEnds_(untilRemoteEnds) {
  thread_ = std::thread([this] { acceptLoop(); });
}

Listener::~Listener() { Close(); }

std::string Listener::Address() const { return net::localAddress(fd_); }

void Listener::Close() {
  if (closed_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  net::closeFd(fd_);
}

void Listener::acceptLoop() {
  auto hp = net::splitHostPort(remote_);
  while (!closed_) {
    net::waitReadable({fd_}, std::chrono::milliseconds(50));
    int c = net::acceptNonBlocking(fd_);
    if (c < 0) continue;
    if (!hp) {
      net::closeFd(c);
      continue;
    }
    // A channel that cannot be opened just drops this one local connection.
    (void)conn_->StartPump(c, hp->first, hp->second, untilRemoteEnds_);
  }
}

}  // namespace tesk::ssh
