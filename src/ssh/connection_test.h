// The connection test behind TestSSHConnection and the one-shot command runner behind
// ExecuteCommand. Each call opens and closes its own executor; safe to call from several threads.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ssh/executor.h"

namespace tesk::ssh {

struct SSHTestResult {
  bool success = false;
  std::string message;
  std::string error;    // left out of the JSON when empty
  std::string details;  // left out of the JSON when empty
};

void to_json(nlohmann::ordered_json& j, const SSHTestResult& r);
void from_json(const nlohmann::ordered_json& j, SSHTestResult& r);

// Never fails as a call; progress lines go to standard output.
SSHTestResult TestConnection(const ServerConfig& server, const ExecutorFactory& factory = NewExecutor);

Result<std::string> ExecuteCommand(const ServerConfig& server, const std::string& command,
                                   const ExecutorFactory& factory = NewExecutor);

}  // namespace tesk::ssh
