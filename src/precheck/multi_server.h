// The two pre-check operations: one server, or any number at once (one thread per server)
// followed by the clock-skew check over the same servers. Each call owns its threads and
// connections and joins them before it returns; safe to call from several threads.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "precheck/checker.h"
#include "precheck/time_sync.h"
#include "ssh/executor.h"

namespace tesk::precheck {

struct AllPreCheckResult {
  bool success = false;
  std::map<std::string, PreCheckResult> servers;  // under the caller's labels
  std::string summary;
  TimeSyncResult timeSync;
};

void to_json(nlohmann::ordered_json& j, const AllPreCheckResult& v);
void from_json(const nlohmann::ordered_json& j, AllPreCheckResult& v);

// Fails only when the server cannot be reached: "failed to create pre-check checker: ...".
Result<PreCheckResult> RunPreCheck(const ssh::ServerConfig& server,
                                   const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// Never fails as a call. A server that cannot be reached gets a record under its label with
// success false and no items; why it failed shows in its clock-check item.
AllPreCheckResult RunPreCheckAll(const ServerMap& servers,
                                 const ssh::ExecutorFactory& factory = ssh::NewExecutor);

}  // namespace tesk::precheck
