// Executor: how every remote step runs its shell commands. NewExecutor is the one rule that turns a
// ServerConfig into an executor (direct SSH, or through a jump host for the Hub).
// An executor belongs to the operation that opened it; several Execute calls may run on it at once,
// each in its own SSH session, but Close must not race with them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "ssh/server_config.h"

namespace tesk::ssh {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Status Close() = 0;
  // Standard output byte for byte on success; on failure an empty text and the error.
  virtual Result<std::string> Execute(const std::string& command) = 0;
  virtual Result<std::string> ExecuteWithTimeout(const std::string& command,
                                                 std::chrono::nanoseconds timeout) = 0;
  // Keys hostname, os, kernel, each present only when its command succeeded.
  virtual Result<std::map<std::string, std::string>> GetHostInfo() = 0;
  virtual Status Test() = 0;
};

Result<std::unique_ptr<Executor>> NewExecutor(const ServerConfig& server);

// Lets unit tests of later phases substitute a scripted executor.
using ExecutorFactory = std::function<Result<std::unique_ptr<Executor>>(const ServerConfig&)>;

}  // namespace tesk::ssh
