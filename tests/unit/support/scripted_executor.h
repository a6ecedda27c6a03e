// A scripted stand-in for ssh::Executor in unit tests of parsing and step logic: each command is
// answered by a handler (usually a table of recorded outputs), the connection can be made to drop
// after a number of commands, and a shared journal records what was sent and whether the
// executor was closed, so a test can look after the code under test has let go of it.
// Thread-safe: several tasks may each drive their own ScriptedExecutor at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "ssh/executor.h"

namespace tesk::testing {

using Handler = std::function<Result<std::string>(const std::string& command)>;

inline Error commandFailed(const std::string& stderrText = "", int status = 1) {
  return Error(fmt::format("failed to run command: Process exited with status {}, stderr: {}",
                           status, stderrText),
               ErrorKind::CommandFailed);
}

// Answers from a table; a command missing from it fails as "command not found" would.
inline Handler table(std::map<std::string, Result<std::string>> replies) {
  return [replies = std::move(replies)](const std::string& command) -> Result<std::string> {
    auto it = replies.find(command);
    if (it == replies.end()) return fail(commandFailed("sh: 1: not found", 127));
    return it->second;
  };
}

struct Journal {
  std::mutex mu;
  std::vector<std::string> commands;
  // What each command was given on its standard input, by the command's place in `commands`.
  std::vector<std::string> inputs;
  int closes = 0;

  std::vector<std::string> sent() {
    std::lock_guard lock(mu);
    return commands;
  }
  std::vector<std::string> given() {
    std::lock_guard lock(mu);
    return inputs;
  }
  int closed() {
    std::lock_guard lock(mu);
    return closes;
  }
};

class ScriptedExecutor final : public ssh::Executor {
 public:
  // After `dropAfter` commands (negative: never) every command fails as on a lost connection.
  ScriptedExecutor(Handler handler, std::shared_ptr<Journal> journal, int dropAfter = -1)
      : handler_(std::move(handler)), journal_(std::move(journal)), dropAfter_(dropAfter) {}

  Status Close() override {
    std::lock_guard lock(journal_->mu);
    ++journal_->closes;
    return {};
  }
  Result<std::string> Execute(const std::string& command) override {
    return ExecuteWith(command, {});
  }
  Result<std::string> ExecuteWithTimeout(const std::string& command,
                                         std::chrono::nanoseconds) override {
    return Execute(command);
  }
  Result<std::string> ExecuteWith(const std::string& command,
                                  const ssh::CommandOptions& options) override {
    int n;
    {
      std::lock_guard lock(journal_->mu);
      journal_->commands.push_back(command);
      journal_->inputs.push_back(options.input);
      n = static_cast<int>(journal_->commands.size());
    }
    if (dropAfter_ >= 0 && n > dropAfter_) {
      return fail("failed to create session: ssh: connection closed", ErrorKind::NotConnected);
    }
    return handler_(command);
  }
  Result<std::map<std::string, std::string>> GetHostInfo() override {
    return std::map<std::string, std::string>{};
  }
  Status Test() override {
    auto r = Execute("echo 'connection test'");
    if (!r) return fail(r.error());
    return {};
  }

 private:
  Handler handler_;
  std::shared_ptr<Journal> journal_;
  int dropAfter_;
};

}  // namespace tesk::testing

namespace tesk::testing {

// A server record dialled at `address` (the key of a ScriptedFleet), with the sim's port and user.
inline ssh::ServerConfig serverAt(const std::string& type, const std::string& address) {
  ssh::ServerConfig s;
  s.type = type;
  s.publicIP = address;
  s.sshPort = 1022;
  s.sshUser = "velmora";
  return s;
}

// An executor factory over scripted servers, keyed by the address a server is dialled at
// (public address, or private when there is none). Unknown addresses fail to dial. Thread-safe.
class ScriptedFleet {
 public:
  struct Server {
    Handler handler;
    int dropAfter = -1;
    std::string dialError;  // non-empty: creating the executor fails with this text
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  };

  Server& add(const std::string& address, Handler handler) {
    auto& s = servers_[address];
    s.handler = std::move(handler);
    s.dialError.clear();
    return s;
  }
  Server& unreachable(const std::string& address, const std::string& why) {
    auto& s = servers_[address];
    s.dialError = why;
    return s;
  }
  Journal& journal(const std::string& address) { return *servers_.at(address).journal; }

  // Only reads the table, so the factory may be called from several tasks at once.
  ssh::ExecutorFactory factory() const {
    return [this](const ssh::ServerConfig& c) -> Result<std::unique_ptr<ssh::Executor>> {
      const std::string& address = c.publicIP.empty() ? c.privateIP : c.publicIP;
      auto it = servers_.find(address);
      if (it == servers_.end()) {
        return fail(Error("failed to dial: dial tcp " + address + ": connect: no route to host",
                          ErrorKind::Unreachable));
      }
      if (!it->second.dialError.empty()) {
        return fail(Error(it->second.dialError, ErrorKind::ConnectionRefused));
      }
      return std::unique_ptr<ssh::Executor>(std::make_unique<ScriptedExecutor>(
          it->second.handler, it->second.journal, it->second.dropAfter));
    };
  }

 private:
  std::map<std::string, Server> servers_;
};

}  // namespace tesk::testing
