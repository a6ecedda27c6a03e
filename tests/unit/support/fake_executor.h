// A scripted executor for unit tests of parsing and step logic: replies by command (exact text,
// or the first rule whose fragment the command contains), connection failures by server, and a
// record of every command sent and every executor opened and closed. Thread-safe, so concurrent
// steps can share one script.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "ssh/executor.h"

namespace tesk::testing {

struct FakeScript {
  struct Rule {
    std::string fragment;  // matches a command that contains it
    Result<std::string> reply;
  };
  struct Sent {
    std::string host;  // the server's publicIP (or "via:JUMP" for a jump-host server)
    std::string command;
    std::string input;  // what the command was given on its standard input
  };

  std::mutex mu;
  std::vector<Rule> rules;               // first match wins
  Result<std::string> fallback = std::string();  // reply when no rule matches
  std::map<std::string, Error> refuse;   // publicIP -> connection error
  std::vector<Sent> sent;
  int opened = 0;
  int closed = 0;
  // Fail every command from the Nth (1-based, counted over all executors); 0: never.
  int dropAfter = 0;
  Error dropError{"ssh: session lost while the command ran", ErrorKind::NotConnected};
  // Called with each command as it is sent, under the script's lock (to cancel mid-run, say).
  std::function<void(const std::string&)> onSend;

  void reply(std::string fragment, std::string out) {
    rules.push_back({std::move(fragment), std::move(out)});
  }
  void failOn(std::string fragment, std::string errText) {
    rules.push_back({std::move(fragment),
                     std::unexpected(Error(std::move(errText), ErrorKind::CommandFailed))});
  }
  std::vector<std::string> commands() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.command);
    return out;
  }
};

class FakeExecutor : public ssh::Executor {
 public:
  FakeExecutor(std::shared_ptr<FakeScript> script, std::string host)
      : script_(std::move(script)), host_(std::move(host)) {}

  Status Close() override {
    std::lock_guard lk(script_->mu);
    ++script_->closed;
    return {};
  }
  Result<std::string> Execute(const std::string& command) override {
    return ExecuteWith(command, {});
  }
  Result<std::string> ExecuteWith(const std::string& command,
                                  const ssh::CommandOptions& options) override {
    std::lock_guard lk(script_->mu);
    script_->sent.push_back({host_, command, options.input});
    if (script_->onSend) script_->onSend(command);
    if (script_->dropAfter > 0 && int(script_->sent.size()) >= script_->dropAfter) {
      return std::unexpected(script_->dropError);
    }
    for (const auto& r : script_->rules) {
      if (command == r.fragment || command.find(r.fragment) != std::string::npos) return r.reply;
    }
    return script_->fallback;
  }
  Result<std::string> ExecuteWithTimeout(const std::string& command,
                                         std::chrono::nanoseconds) override {
    return Execute(command);
  }
  Result<std::map<std::string, std::string>> GetHostInfo() override {
    return std::map<std::string, std::string>{};
  }
  Status Test() override { return {}; }

 private:
  std::shared_ptr<FakeScript> script_;
  std::string host_;
};

// A factory over one script: a server whose publicIP is in `refuse` fails to connect.
inline ssh::ExecutorFactory fakeFactory(std::shared_ptr<FakeScript> script) {
  return [script](const ssh::ServerConfig& s) -> Result<std::unique_ptr<ssh::Executor>> {
    std::string host = s.jumpHost ? "via:" + s.jumpHost->publicIP + ">" + s.privateIP
                                  : s.publicIP;
    {
      std::lock_guard lk(script->mu);
      auto it = script->refuse.find(s.jumpHost ? s.privateIP : s.publicIP);
      if (it != script->refuse.end()) return std::unexpected(it->second);
      ++script->opened;
    }
    return std::make_unique<FakeExecutor>(script, host);
  };
}

}  // namespace tesk::testing
