// A scripted stand-in for ssh::Executor in unit tests of parsing and step logic. A FakeScript
// answers each command by exact text or by the first rule whose fragment the command contains,
// else by its handler (often a table of recorded outputs), else by a fallback; it can make every
// command after the Nth fail as on a lost connection, and servers refuse to connect by address.
// It records every command sent with its standard input, and every executor opened and closed,
// so a test can look after the code under test has let go of them. Thread-safe: concurrent steps
// may share one script; a FakeFleet gives each server a script of its own.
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

#include "base/error.h"
#include "ssh/executor.h"

namespace tesk::testing {

using Handler = std::function<Result<std::string>(const std::string& command)>;

// The error the real executor gives for a command that exited non-zero.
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

struct FakeScript {
  struct Rule {
    std::string fragment;  // matches a command that contains it
    Result<std::string> reply;
  };
  struct Sent {
    std::string host;  // the server's publicIP (or "via:JUMP>PRIVATE" for a jump-host server)
    std::string command;
    std::string input;  // what the command was given on its standard input
  };

  std::mutex mu;
  std::vector<Rule> rules;  // first match wins
  // Answers a command no rule matches. Called outside the script's lock, so it may block (to
  // hold a command until the test lets it go) or look at another script. Unset: the fallback.
  Handler handler;
  Result<std::string> fallback = std::string();  // reply when no rule matches and no handler
  std::map<std::string, Error> refuse;           // dialled address -> connection error
  std::vector<Sent> sent;
  int opened = 0;
  int closed = 0;
  // After this many commands (counted over all executors of the script) every later command
  // fails with dropError, as on a lost connection; negative: never.
  int dropAfter = -1;
  Error dropError{"failed to create session: ssh: connection closed", ErrorKind::NotConnected};
  // Called with each command as it is sent, under the script's lock (to cancel mid-run, say).
  std::function<void(const std::string&)> onSend;
  // What the executors answer to GivesSudoPassword, as a server whose sudo asks would.
  bool sudoPassword = false;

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
  // `closed` read under the lock, for a test that looks while the code under test still runs.
  int closedCount() {
    std::lock_guard lk(mu);
    return closed;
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
    Handler handler;
    {
      std::lock_guard lk(script_->mu);
      script_->sent.push_back({host_, command, options.input});
      if (script_->onSend) script_->onSend(command);
      if (script_->dropAfter >= 0 && int(script_->sent.size()) > script_->dropAfter) {
        return std::unexpected(script_->dropError);
      }
      for (const auto& r : script_->rules) {
        if (command == r.fragment || command.find(r.fragment) != std::string::npos) return r.reply;
      }
      if (!script_->handler) return script_->fallback;
      handler = script_->handler;
    }
    return handler(command);
  }
  Result<std::string> ExecuteWithTimeout(const std::string& command,
                                         std::chrono::nanoseconds) override {
    return Execute(command);
  }
  Result<std::map<std::string, std::string>> GetHostInfo() override {
    return std::map<std::string, std::string>{};
  }
  Status Test() override { return {}; }
  bool GivesSudoPassword() override { return script_->sudoPassword; }

 private:
  std::shared_ptr<FakeScript> script_;
  std::string host_;
};

// The address a server is dialled at: its private one behind a jump host, else its public one.
inline const std::string& dialledAt(const ssh::ServerConfig& s) {
  return s.jumpHost ? s.privateIP : s.publicIP;
}

// A factory over one script: a server whose dialled address is in `refuse` fails to connect.
inline ssh::ExecutorFactory fakeFactory(std::shared_ptr<FakeScript> script) {
  return [script](const ssh::ServerConfig& s) -> Result<std::unique_ptr<ssh::Executor>> {
    std::string host = s.jumpHost ? "via:" + s.jumpHost->publicIP + ">" + s.privateIP : s.publicIP;
    {
      std::lock_guard lk(script->mu);
      auto it = script->refuse.find(dialledAt(s));
      if (it != script->refuse.end()) return std::unexpected(it->second);
      ++script->opened;
    }
    return std::make_unique<FakeExecutor>(script, host);
  };
}

// A server record dialled at `address` (the key of a FakeFleet), with the sim's port and user.
inline ssh::ServerConfig serverAt(const std::string& type, const std::string& address) {
  ssh::ServerConfig s;
  s.type = type;
  s.publicIP = address;
  s.sshPort = 1022;
  s.sshUser = "velmora";
  return s;
}

// An executor factory over several servers, each answering from a script of its own, keyed by
// the address it is dialled at; an address without a script fails to dial as an unreachable host
// would. Set the fleet up before the code under test dials: the factory only reads the table, so
// several tasks may call it at once, and it stays valid after the fleet is gone.
class FakeFleet {
 public:
  // The server at `address` answers with `handler`; one made unreachable before connects again.
  std::shared_ptr<FakeScript> add(const std::string& address, Handler handler) {
    auto s = slot(address);
    s->handler = std::move(handler);
    s->refuse.erase(address);
    return s;
  }
  // The server at `address` refuses connections with `why`.
  void unreachable(const std::string& address, const std::string& why) {
    slot(address)->refuse.insert_or_assign(address, Error(why, ErrorKind::ConnectionRefused));
  }
  FakeScript& script(const std::string& address) { return *servers_->at(address); }

  ssh::ExecutorFactory factory() const {
    return
        [servers = servers_](const ssh::ServerConfig& c) -> Result<std::unique_ptr<ssh::Executor>> {
          const std::string& address = dialledAt(c);
          auto it = servers->find(address);
          if (it == servers->end()) {
            return fail(Error("failed to dial: dial tcp " + address + ": connect: no route to host",
                              ErrorKind::Unreachable));
          }
          return fakeFactory(it->second)(c);
        };
  }

 private:
  std::shared_ptr<FakeScript> slot(const std::string& address) {
    auto& s = (*servers_)[address];
    if (!s) s = std::make_shared<FakeScript>();
    return s;
  }

  std::shared_ptr<std::map<std::string, std::shared_ptr<FakeScript>>> servers_ =
      std::make_shared<std::map<std::string, std::shared_ptr<FakeScript>>>();
};

}  // namespace tesk::testing
