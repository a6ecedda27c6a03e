/*
 * Runs shell commands and opens tunnels over one SSH connection, which is dialled before the
 * object exists. Execute, ExecuteWithTimeout, Test and GetHostInfo all end in ExecuteWith, which
 * hands the command to the connection. The dial options stay in config_, so Reconnect can repeat
 * the same login without asking for anything again.
 */
#include "ssh/client.h"

namespace tesk::ssh {

Result<std::unique_ptr<Client>> Client::NewClient(const std::string& host, int port,
                                                  const std::string& user,
                                                  const std::string& password,
                                                  const KeyLogin& key) {
  ConnectOptions o;
  o.host = host;
  // Resolved before the options are stored, so port() reports 22, not 0, and Reconnect dials the
  // same port.
  o.port = port == 0 ? 22 : port;
  o.user = user;
  o.password = password;
  o.keyFile = key.file;
  o.keyPassphrase = key.passphrase;
  o.allowOlderAlgorithms = key.allowOlderAlgorithms;
  o.connectTimeoutSeconds = 30;
  auto conn = Connection::Open(o);
  if (!conn) return fail(wrap("failed to dial", conn.error()));
  // The options are moved only now, after Open has read them; a failed dial returns above and
  // makes no Client.
  std::unique_ptr<Client> c(new Client(std::move(o)));
  c->client_ = std::move(*conn);
  return c;
}

Client::~Client() {
  // The connection is shared, so it is closed explicitly rather than left to the last reference; a
  // destructor has no way to report the status.
  if (client_) (void)client_->Close();
}

Status Client::Close() {
  if (!client_) return {};
  return client_->Close();
}

Result<std::string> Client::Execute(const std::string& command) { return ExecuteWith(command, {}); }

Result<std::string> Client::ExecuteWithTimeout(const std::string& command,
                                               std::chrono::nanoseconds timeout) {
  return ExecuteWith(command, CommandOptions::WithTimeout(timeout));
}

Result<std::string> Client::ExecuteWith(const std::string& command, const CommandOptions& options) {
  if (!client_) return fail("SSH client not connected", ErrorKind::NotConnected);
  return client_->Run(command, options);
}

std::map<std::string, std::string> readHostInfo(Executor& e) {
  // For PRETTY_NAME="Debian GNU/Linux 12", cut keeps what follows the equals sign and tr drops the
  // quotes, giving Debian GNU/Linux 12.
  static const std::pair<const char*, const char*> kCommands[] = {
      {"hostname", "hostname"},
      {"os", "cat /etc/os-release | grep PRETTY_NAME | cut -d '=' -f2 | tr -d '\"'"},
      {"kernel", "uname -r"},
  };
  std::map<std::string, std::string> info;
  for (const auto& [key, command] : kCommands) {
    // A command that fails leaves its key out and the others still run, so callers must expect
    // missing keys.
    if (auto out = e.Execute(command)) info[key] = *out;
  }
  return info;
}

Result<std::map<std::string, std::string>> Client::GetHostInfo() { return readHostInfo(*this); }

Status Client::Test() {
  if (!client_) return fail("SSH client not connected", ErrorKind::NotConnected);
  // Only success counts; the echoed text is not compared.
  auto r = Execute("echo 'connection test'");
  if (!r) return fail(r.error());
  return {};
}

bool Client::IsConnected() { return client_ && client_->Alive(); }

Status Client::Reconnect() {
  // The old connection is closed before the new dial, so a failed Reconnect leaves no working
  // connection behind.
  if (client_) (void)client_->Close();
  auto conn = Connection::Open(config_);
  if (!conn) return fail(wrap("failed to reconnect", conn.error()));
  client_ = std::move(*conn);
  return {};
}

Result<std::unique_ptr<Listener>> Client::CreateTunnel(const std::string& localAddress,
                                                       const std::string& remoteAddress) {
  if (!client_) return fail("SSH client not connected", ErrorKind::NotConnected);
  return client_->Forward(localAddress, remoteAddress, /*untilRemoteEnds=*/true);
}

Status Client::Upload(const std::string&, const std::string&) {
  return fail("upload not implemented yet", ErrorKind::NotSupported);
}

Status Client::Download(const std::string&, const std::string&) {
  return fail("download not implemented yet", ErrorKind::NotSupported);
}

}  // namespace tesk::ssh
