// JumpHostClient: an Executor whose commands run on a target server reached through a jump host:
// a second SSH connection carried inside a direct-tcpip channel of the first. Nothing is left open
// when construction fails. Owned by the operation that made it.
#pragma once

#include <memory>

#include "ssh/connection.h"
#include "ssh/executor.h"

namespace tesk::ssh {

class JumpHostClient final : public Executor {
 public:
  static Result<std::unique_ptr<JumpHostClient>> NewJumpHostClient(
      const std::string& jumpHost, int jumpPort, const std::string& jumpUser,
      const std::string& jumpPassword, const std::string& targetHost, int targetPort,
      const std::string& targetUser, const std::string& targetPassword,
      const KeyLogin& jumpKey = {}, const KeyLogin& targetKey = {});
  ~JumpHostClient() override;

  Status Close() override;
  Result<std::string> Execute(const std::string& command) override;
  Result<std::string> ExecuteWithTimeout(const std::string& command,
                                         std::chrono::nanoseconds timeout) override;
  Result<std::string> ExecuteWith(const std::string& command,
                                  const CommandOptions& options) override;
  Result<std::map<std::string, std::string>> GetHostInfo() override;
  Status Test() override;
  bool GivesSudoPassword() override { return targetClient_ && targetClient_->GivesSudoPassword(); }
  // The target's answer crosses the jump host too.
  bool OpensSession(std::chrono::milliseconds floor) override {
    return targetClient_ && targetClient_->OpensSession(floor);
  }
  // The target's bytes ride on the jump host's connection, which the pump keeps reading; each
  // gets its own, so that both ends of both connections hear from the operator's side.
  void KeepAlive() override {
    if (targetClient_) targetClient_->KeepAlive();
    if (jumpClient_) jumpClient_->KeepAlive();
  }
  bool StillOpen() override {
    return jumpClient_ && targetClient_ && !jumpClient_->PeerGone() && !targetClient_->PeerGone();
  }

  Result<std::string> ExecuteOnJumpHost(const std::string& command);
  bool IsJumpHostConnected();
  bool IsTargetConnected();
  Status Reconnect();
  // Local port forwarding through the jump host (not the target).
  Result<std::unique_ptr<Listener>> CreatePortForward(const std::string& localAddress,
                                                      const std::string& remoteAddress);

 private:
  JumpHostClient() = default;
  struct Pair {
    std::shared_ptr<Connection> jump, target;
  };
  // Builds both connections; `reconnect` selects the error texts of Reconnect.
  static Result<Pair> connectBoth(const ConnectOptions& jump, const ConnectOptions& target,
                                  bool reconnect);

  std::shared_ptr<Connection> jumpClient_;
  std::shared_ptr<Connection> targetClient_;
  ConnectOptions jumpConfig_;
  ConnectOptions targetConfig_;
};

}  // namespace tesk::ssh
