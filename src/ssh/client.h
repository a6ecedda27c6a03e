// Client: an Executor over one direct SSH connection, logged in with a password (typed or asked
// for by keyboard-interactive) or a key file.
// Made by NewClient, which connects at once; owned by the operation that made it.
#pragma once

#include <memory>

#include "ssh/connection.h"
#include "ssh/executor.h"

namespace tesk::ssh {

class Client final : public Executor {
 public:
  // "failed to dial: %w" on any failure; port 0 means 22.
  static Result<std::unique_ptr<Client>> NewClient(const std::string& host, int port,
                                                   const std::string& user,
                                                   const std::string& password,
                                                   const KeyLogin& key = {});
  ~Client() override;

  Status Close() override;
  Result<std::string> Execute(const std::string& command) override;
  Result<std::string> ExecuteWithTimeout(const std::string& command,
                                         std::chrono::nanoseconds timeout) override;
  Result<std::string> ExecuteWith(const std::string& command,
                                  const CommandOptions& options) override;
  Result<std::map<std::string, std::string>> GetHostInfo() override;
  Status Test() override;
  bool GivesSudoPassword() override { return client_ && client_->GivesSudoPassword(); }
  bool StillOpen() override { return client_ && !client_->PeerGone(); }
  bool OpensSession(std::chrono::milliseconds floor) override {
    return client_ && client_->OpensSession(floor);
  }
  void KeepAlive() override {
    if (client_) client_->KeepAlive();
  }

  bool IsConnected();
  Status Reconnect();
  // Local port forwarding through this server; the listener belongs to the caller.
  Result<std::unique_ptr<Listener>> CreateTunnel(const std::string& localAddress,
                                                 const std::string& remoteAddress);
  Status Upload(const std::string& localPath, const std::string& remotePath);
  Status Download(const std::string& remotePath, const std::string& localPath);

  const std::string& host() const { return config_.host; }
  int port() const { return config_.port; }

 private:
  explicit Client(ConnectOptions config) : config_(std::move(config)) {}
  ConnectOptions config_;
  std::shared_ptr<Connection> client_;
};

// The three host facts both executors report, read with the given runner.
std::map<std::string, std::string> readHostInfo(Executor& e);

}  // namespace tesk::ssh
