// Opening a connection and ending it: the dial (or a ready transport, for a server behind a jump
// host), the host-key check against the store, the login (a key file, then the password by the
// password method or by keyboard-interactive), and the texts that name the methods a server
// accepts when none of ours fits. A failed step leaves nothing open.
// Ownership: Open returns the only reference to a new connection; the caller keeps it.
// Thread-safety: Open may be called from several threads at once (libssh is set up once); Close
// and Alive take the connection's mutex like every other call on it.
#include "ssh/connection.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/rules.h"
#include "platform/files.h"
#include "platform/net.h"
#include "ssh/compat.h"
#include "ssh/known_hosts.h"

namespace tesk::ssh {
namespace {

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

void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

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
  auto text = readSecretFile(pathFromUtf8(file));
  if (!text)
    return fail(Error("cannot use the key file: " + text.error().text(), ErrorKind::InvalidInput));
  if (isPuttyKey(*text)) {
    wipeSecret(*text);
    return fail(puttyKeyError(file));
  }
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(
      text->c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), nullptr, nullptr, &key);
  wipeSecret(*text);
  if (rc != SSH_OK || key == nullptr) {
    return fail(
        Error(fmt::format("cannot use the key file {}: not a private key, or {}", file,
                          passphrase.empty() ? "it needs a passphrase" : "the passphrase is wrong"),
              ErrorKind::Authentication));
  }
  return KeyHandle(key);
}

}  // namespace

Result<bool> keyFileNeedsPassphrase(const std::string& file) {
  auto text = readSecretFile(pathFromUtf8(file));
  if (!text)
    return fail(Error("cannot use the key file: " + text.error().text(), ErrorKind::InvalidInput));
  if (isPuttyKey(*text)) {
    wipeSecret(*text);
    return fail(puttyKeyError(file));
  }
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
  if (o.host.empty())
    return fail("dial tcp " + address + ": missing address", ErrorKind::InvalidInput);
  if (o.host.find_first_of("@ \t\r\n") != std::string::npos) {
    return fail(fmt::format("dial tcp {}: invalid host", address), ErrorKind::InvalidInput);
  }
  if (o.port < 1 || o.port > 65535) {
    return fail(fmt::format("dial tcp {}: invalid port", address), ErrorKind::InvalidInput);
  }

  std::shared_ptr<Connection> c(new Connection());
  c->user_ = o.user;
  c->address_ = address;
  c->password_ = o.password;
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
  c->timeoutSeconds_ = timeout;
  if (o.transportFd >= 0) {
    socket_t fd = o.transportFd;
    ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  }
  if (o.allowOlderAlgorithms) {
    if (auto st = allowOlderAlgorithms(s); !st) {
      c->closed_ = true;
      return fail(fmt::format("dial tcp {}: {}", address, st.error().text()));
    }
  }

  if (ssh_connect(s) != SSH_OK) {
    std::string msg = ssh_get_error(s);
    c->closed_ = true;
    if (!o.allowOlderAlgorithms && noAlgorithmInCommon(msg)) msg += kOlderAlgorithmsHint;
    return fail(fmt::format("dial tcp {}: {}", address, msg), classifyConnectError(msg));
  }

  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) {
    c->closed_ = true;
    ssh_disconnect(s);
    return fail(fmt::format("ssh: handshake with {} failed: no host key", address),
                ErrorKind::HostKey);
  }
  char* b64 = nullptr;
  ssh_pki_export_pubkey_base64(key, &b64);
  std::string keyType = ssh_key_type_to_char(ssh_key_type(key));
  std::string keyText = b64 ? b64 : "";
  ssh_string_free_char(b64);
  ssh_key_free(key);
  const std::string& keyAddress = o.hostKeyAlias.empty() ? address : o.hostKeyAlias;
  if (auto st = checkHostKey(keyAddress, keyType, keyText); !st) {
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

Status Connection::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("ssh: connection already closed", ErrorKind::NotConnected);
  }
  stopping_ = true;
  joinPumps();
  std::lock_guard lock(mu_);
  closed_ = true;
  if (spare_) {
    ssh_set_blocking(session_, 0);
    ssh_channel_free(spare_);
    ssh_set_blocking(session_, 1);
    spare_ = nullptr;
  }
  ssh_disconnect(session_);
  return {};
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

std::chrono::nanoseconds Connection::recentRoundTripLocked() const {
  return *std::max_element(opens_.begin(), opens_.end());
}

void Connection::noteRoundTripLocked(std::chrono::nanoseconds took) {
  opens_[nextOpen_] = took;
  nextOpen_ = (nextOpen_ + 1) % opens_.size();
}

bool Connection::OpensSession(std::chrono::milliseconds floor) {
  // Four of the slowest recent opens: a round trip with one packet lost and sent again (TCP's
  // retransmission waits at least 200 ms past the round trip) still fits, and a server that
  // cannot open a session within that is not one to send a command to.
  constexpr int kRoundTrips = 4;
  std::chrono::steady_clock::time_point asked, deadline;
  // Becomes the spare only once open: a command on another thread must not take it half-way.
  ssh_channel ch = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !ssh_is_connected(session_)) return false;
    if (spare_) return true;
    ch = ssh_channel_new(session_);
    if (!ch) return false;
    asked = std::chrono::steady_clock::now();
    deadline =
        asked + std::max<std::chrono::nanoseconds>(floor, kRoundTrips * recentRoundTripLocked());
  }
  while (true) {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      // Closed meanwhile: the channel went with the session.
      if (closed_) return false;
      ssh_set_blocking(session_, 0);
      const int rc = ssh_channel_open_session(ch);
      ssh_set_blocking(session_, 1);
      if (rc == SSH_OK) {
        noteRoundTripLocked(std::chrono::steady_clock::now() - asked);
        if (spare_) {
          ssh_set_blocking(session_, 0);
          ssh_channel_free(ch);
          ssh_set_blocking(session_, 1);
        } else {
          spare_ = ch;
        }
        return true;
      }
      if (rc == SSH_ERROR || std::chrono::steady_clock::now() >= deadline) {
        // Given up on: freed without blocking, as the socket may take nothing any more. Whatever
        // the server opens late is closed with the connection.
        ssh_set_blocking(session_, 0);
        ssh_channel_free(ch);
        ssh_set_blocking(session_, 1);
        silent_ = true;
        return false;
      }
      fd = ssh_get_fd(session_);
    }
    net::waitReadable({fd}, kPollSlice);
  }
}

void Connection::KeepAlive() {
  std::lock_guard lock(mu_);
  if (closed_ || !ssh_is_connected(session_)) return;
  ssh_set_blocking(session_, 0);
  (void)ssh_send_ignore(session_, "");
  ssh_set_blocking(session_, 1);
}

bool Connection::PeerGone() {
  if (silent_) return true;
  std::lock_guard lock(mu_);
  if (closed_ || !session_ || !ssh_is_connected(session_)) return true;
  const socket_t fd = ssh_get_fd(session_);
  if (fd == SSH_INVALID_SOCKET) return true;
  return net::peerClosed(static_cast<int>(fd));
}

}  // namespace tesk::ssh
