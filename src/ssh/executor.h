// Executor: how every remote step runs its shell commands. NewExecutor is the one rule that turns a
// ServerConfig into an executor (direct SSH, or through a jump host for the Hub).
// An executor belongs to the operation that opened it; several Execute calls may run on it at once,
// each in its own SSH session, but Close must not race with them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "ssh/server_config.h"

namespace tesk::ssh {

// What one command's standard output and error may hold together before the run is ended and
// fails: a command that prints without end (or a huge file read back) must not exhaust the
// operator's machine, and every byte is copied several times on its way to the page.
inline constexpr std::size_t kDefaultMaxOutput = std::size_t{16} << 20;

// The bounds every command runs within. `command`: how long a command may run when its caller
// gives no limit of its own, so that a script that never ends (or keeps its output open) cannot
// hold a step, and the cluster's lock, for ever. `quiet` and `answer`: a command that has heard
// nothing from its server for `quiet` asks whether the server is still there (a session opened,
// one round trip); no answer within `answer` more means the link is gone (a cut cable, packets
// dropped, a frozen server), and the command fails as a lost connection instead of waiting on a
// socket that will never speak again. Process-wide.
struct CommandLimits {
  std::chrono::nanoseconds command = std::chrono::minutes(10);
  std::chrono::milliseconds quiet = std::chrono::seconds(10);
  std::chrono::milliseconds answer = std::chrono::seconds(20);
};
CommandLimits commandLimits();
// Tests shorten the bounds; returns the previous ones.
CommandLimits setCommandLimitsForTests(const CommandLimits& limits);

struct CommandOptions {
  // Ends the command (and what it started) once it has run this long; without one, the
  // command limit of commandLimits().
  std::optional<std::chrono::nanoseconds> timeout;
  // Written to the command's standard input before its end; empty: the end at once. This is how
  // a secret reaches a remote program without standing on a command line, where every user of the
  // server (and sudo's log) would read it.
  std::string input;
  std::size_t maxOutput = kDefaultMaxOutput;

  static CommandOptions WithTimeout(std::chrono::nanoseconds t) {
    CommandOptions o;
    o.timeout = t;
    return o;
  }
  static CommandOptions WithInput(std::string in) {
    CommandOptions o;
    o.input = std::move(in);
    return o;
  }
  static CommandOptions WithMaxOutput(std::size_t n) {
    CommandOptions o;
    o.maxOutput = n;
    return o;
  }
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Status Close() = 0;
  // Standard output byte for byte on success; on failure an empty text and the error.
  virtual Result<std::string> Execute(const std::string& command) = 0;
  virtual Result<std::string> ExecuteWithTimeout(const std::string& command,
                                                 std::chrono::nanoseconds timeout) = 0;
  // The general form of the two above.
  virtual Result<std::string> ExecuteWith(const std::string& command,
                                          const CommandOptions& options) = 0;
  // Keys hostname, os, kernel, each present only when its command succeeded.
  virtual Result<std::map<std::string, std::string>> GetHostInfo() = 0;
  virtual Status Test() = 0;
  // True once this connection has found that the server's sudo asks for the login password,
  // which every command that uses sudo is then given on its standard input.
  virtual bool GivesSudoPassword() { return false; }
  // False when the connection is known to be gone without asking the server (its end closed):
  // a kept connection is then replaced before anything is sent on it.
  virtual bool StillOpen() { return true; }
  // Opens the next command's session ahead: true when the server opened it within a few of the
  // connection's recent round trips, `floor` at least. The command then runs in it, so the
  // answer costs no round trip of its own.
  virtual bool OpensSession(std::chrono::milliseconds /*floor*/) { return true; }
  // Sends what keeps an idle connection's route open, asking no answer.
  virtual void KeepAlive() {}
};

// What the command shown to the operator gains when its sudo is given the password.
inline constexpr const char* kSudoPasswordNote = " (sudo password given on standard input)";

// Defined with the connection pool (executor_pool.cpp), which it leases from when reuse is on.
Result<std::unique_ptr<Executor>> NewExecutor(const ServerConfig& server);

// Lets unit tests of later phases substitute a scripted executor.
using ExecutorFactory = std::function<Result<std::unique_ptr<Executor>>(const ServerConfig&)>;

}  // namespace tesk::ssh
