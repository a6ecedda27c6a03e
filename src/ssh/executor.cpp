#include "ssh/executor.h"

#include "core/cancel.h"
#include "ssh/client.h"
#include "ssh/executor_pool.h"
#include "ssh/jump_host_client.h"

namespace tesk::ssh {

Result<std::unique_ptr<Executor>> NewExecutor(const ServerConfig& server) {
  // A cancelled call opens nothing more, nor takes an open connection (later steps of a run-all
  // end here at once).
  if (cancelRequested()) return fail(kCancelledText, ErrorKind::Cancelled);
  if (connectionReuse()) return detail::pooledExecutor(server, false);
  return detail::dialExecutor(server);
}

namespace detail {

Result<std::unique_ptr<Executor>> dialExecutor(const ServerConfig& server) {
  if (cancelRequested()) return fail(kCancelledText, ErrorKind::Cancelled);
  // Only the exact kind "hub" with a jump host goes through the jump host; everything else,
  // a "Hub" spelled otherwise included, is dialled directly.
  if (server.type == "hub" && server.jumpHost) {
    const ServerConfig& j = *server.jumpHost;
    auto c = JumpHostClient::NewJumpHostClient(
        j.publicIP, j.sshPort, j.sshUser, j.sshPassword, server.privateIP, server.sshPort,
        server.sshUser, server.sshPassword, {j.sshKeyFile, j.sshKeyPassphrase},
        {server.sshKeyFile, server.sshKeyPassphrase});
    if (!c) return fail(c.error());
    return std::unique_ptr<Executor>(std::move(*c));
  }
  const std::string& host = server.publicIP.empty() ? server.privateIP : server.publicIP;
  auto c = Client::NewClient(host, server.sshPort, server.sshUser, server.sshPassword,
                             {server.sshKeyFile, server.sshKeyPassphrase});
  if (!c) return fail(c.error());
  return std::unique_ptr<Executor>(std::move(*c));
}

}  // namespace detail
}  // namespace tesk::ssh
