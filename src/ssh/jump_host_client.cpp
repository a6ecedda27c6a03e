/*
 * Runs commands on a target server through two nested SSH connections and can rebuild both after a
 * loss. Setup goes strictly from the outside in: the jump connection, a pump between a local
 * socket and a channel to the target, then the target's own handshake over that socket. Commands
 * funnel through ExecuteWith to the target connection, while port forwards and jump host commands
 * use the outer one. Teardown runs the other way, target first, because its bytes travel inside
 * the jump connection. The options of both logins are kept for Reconnect.
 */
#include "ssh/jump_host_client.h"

#include <fmt/format.h>

#include "platform/net.h"
#include "ssh/client.h"
#include "ssh/known_hosts.h"

namespace tesk::ssh {

// Either both connections come back or none stays open: each failure after the jump login closes
// the jump connection before returning. `reconnect` changes only the wording of errors.
Result<JumpHostClient::Pair> JumpHostClient::connectBoth(const ConnectOptions& jumpOpts,
                                                         const ConnectOptions& targetOpts,
                                                         bool reconnect) {
  const std::string jumpAddr = fmt::format("{}:{}", jumpOpts.host, jumpOpts.port);
  const std::string targetAddr = fmt::format("{}:{}", targetOpts.host, targetOpts.port);
  auto jump = Connection::Open(jumpOpts);
  if (!jump) {
    return fail(
        reconnect ? wrap("failed to reconnect to jumphost", jump.error())
                  : wrap(fmt::format("failed to connect to jumphost {}", jumpAddr), jump.error()));
  }
  // The target's SSH stream runs over a local socket pair whose far end is pumped into a
  // direct-tcpip channel of the jump connection.
  auto pair = net::socketPair();
  if (!pair) {
    (void)(*jump)->Close();
    return fail(wrap("failed to create SSH connection to target", pair.error()));
  }
  // The pump must run before the target's handshake starts, since the handshake's bytes reach the
  // server only through it; without it, Open would wait on a socket that nobody serves.
  if (auto st = (*jump)->StartPump(pair->second, targetOpts.host, targetOpts.port, false); !st) {
    // No target session exists yet to own this end, so it is closed here. Once it is handed over
    // as `transportFd`, this function no longer closes it.
    net::closeFd(pair->first);
    (void)(*jump)->Close();
    return fail(reconnect
                    ? wrap("failed to dial target through jumphost", st.error())
                    : wrap(fmt::format("failed to dial target {} through jumphost", targetAddr),
                           st.error()));
  }
  // Works on a copy, so the descriptor and the alias set below never reach the caller's options.
  // Reconnect passes the stored options in again, and each attempt needs the descriptor of its own
  // new socket pair.
  ConnectOptions t = targetOpts;
  t.transportFd = pair->first;  // the target session owns and closes it
  // Clusters often reuse one private address for their Hubs: only with the jump host does the
  // address name one server.
  if (t.hostKeyAlias.empty()) t.hostKeyAlias = jumpedHostKeyAddress(jumpAddr, targetAddr);
  auto target = Connection::Open(t);
  if (!target) {
    (void)(*jump)->Close();  // also stops the pump, which closes the channel
    return fail(wrap("failed to create SSH connection to target", target.error()));
  }
  return Pair{std::move(*jump), std::move(*target)};
}

Result<std::unique_ptr<JumpHostClient>> JumpHostClient::NewJumpHostClient(
    const std::string& jumpHost, int jumpPort, const std::string& jumpUser,
    const std::string& jumpPassword, const std::string& targetHost, int targetPort,
    const std::string& targetUser, const std::string& targetPassword, const KeyLogin& jumpKey,
    const KeyLogin& targetKey) {
  ConnectOptions j;
  j.host = jumpHost;
  // Port 0 means the SSH default. Since the filled-in value is what gets stored and formatted,
  // jump host "a" and target "b", both with port 0, give the host key address "a:22/b:22".
  j.port = jumpPort == 0 ? 22 : jumpPort;
  j.user = jumpUser;
  j.password = jumpPassword;
  j.keyFile = jumpKey.file;
  j.keyPassphrase = jumpKey.passphrase;
  j.allowOlderAlgorithms = jumpKey.allowOlderAlgorithms;
  j.connectTimeoutSeconds = 10;
  ConnectOptions t;
  t.host = targetHost;
  t.port = targetPort == 0 ? 22 : targetPort;
  t.user = targetUser;
  t.password = targetPassword;
  t.keyFile = targetKey.file;
  t.keyPassphrase = targetKey.passphrase;
  t.allowOlderAlgorithms = targetKey.allowOlderAlgorithms;
  // Bounds the handshake with the target, which otherwise could wait forever on a silent peer.
  t.connectTimeoutSeconds = 30;
  auto both = connectBoth(j, t, false);
  if (!both) return fail(both.error());
  std::unique_ptr<JumpHostClient> c(new JumpHostClient());
  c->jumpClient_ = std::move(both->jump);
  c->targetClient_ = std::move(both->target);
  // Stored only after both logins succeeded, with the default ports and timeouts already filled
  // in, so Reconnect dials exactly as the first time.
  c->jumpConfig_ = std::move(j);
  c->targetConfig_ = std::move(t);
  return c;
}

JumpHostClient::~JumpHostClient() {
  if (targetClient_) (void)targetClient_->Close();
  if (jumpClient_) (void)jumpClient_->Close();
}

// Closes both even when the first close fails; the target's error takes precedence, and a
// connection that was never set counts as success. The pointers stay set, so a null check does not
// tell whether Close has run.
Status JumpHostClient::Close() {
  Status targetErr, jumpErr;
  if (targetClient_) targetErr = targetClient_->Close();
  if (jumpClient_) jumpErr = jumpClient_->Close();
  if (!targetErr) return targetErr;
  return jumpErr;
}

Result<std::string> JumpHostClient::Execute(const std::string& command) {
  return ExecuteWith(command, {});
}

Result<std::string> JumpHostClient::ExecuteWithTimeout(const std::string& command,
                                                       std::chrono::nanoseconds timeout) {
  return ExecuteWith(command, CommandOptions::WithTimeout(timeout));
}

Result<std::string> JumpHostClient::ExecuteWith(const std::string& command,
                                                const CommandOptions& options) {
  if (!targetClient_) return fail("target SSH client not connected", ErrorKind::NotConnected);
  return targetClient_->Run(command, options);
}

Result<std::map<std::string, std::string>> JumpHostClient::GetHostInfo() {
  return readHostInfo(*this);
}

// Checks the jump connection first, so that its loss gets an error of its own instead of a failed
// command. The echo's output is not compared: it is enough that the command succeeds.
Status JumpHostClient::Test() {
  if (!targetClient_) return fail("target SSH client not connected", ErrorKind::NotConnected);
  if (!IsJumpHostConnected()) return fail("jumphost connection lost", ErrorKind::NotConnected);
  auto r = Execute("echo 'connection test'");
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> JumpHostClient::ExecuteOnJumpHost(const std::string& command) {
  if (!jumpClient_) return fail("jumphost SSH client not connected", ErrorKind::NotConnected);
  return jumpClient_->Run(command, {}, "failed to run command on jumphost");
}

bool JumpHostClient::IsJumpHostConnected() { return jumpClient_ && jumpClient_->Alive(); }
bool JumpHostClient::IsTargetConnected() { return targetClient_ && targetClient_->Alive(); }

Status JumpHostClient::Reconnect() {
  (void)Close();
  // The old pair is closed first, and the members are replaced only when both new connections
  // stand.
  auto both = connectBoth(jumpConfig_, targetConfig_, true);
  if (!both) return fail(both.error());
  jumpClient_ = std::move(both->jump);
  targetClient_ = std::move(both->target);
  return {};
}

Result<std::unique_ptr<Listener>> JumpHostClient::CreatePortForward(
    const std::string& localAddress, const std::string& remoteAddress) {
  if (!jumpClient_) return fail("jumphost SSH client not connected", ErrorKind::NotConnected);
  return jumpClient_->Forward(localAddress, remoteAddress, /*untilRemoteEnds=*/false);
}

}  // namespace tesk::ssh
