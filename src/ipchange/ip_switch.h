// The check between the configuration phase and the restarts: CM, SBC and Proxy must answer an
// SSH login at their new public addresses. Strictly one server after another; the first that does
// not answer ends the check. Writes nothing to the log. Keeps nothing; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/messages.h"
#include "ipchange/records.h"
#include "ssh/executor.h"
#include "workflow/outcome.h"

namespace tesk::ipchange {

struct IPSwitchResult {
  std::string server;
  std::string oldIP;
  std::string newIP;
  bool success = false;
  std::string message;
  std::string error;  // left out of the JSON when empty
  // The table's message `message` was made from (core/messages.h); "messageParts" follows
  // "message".
  std::vector<Message> messageParts = {};
};

void to_json(nlohmann::ordered_json& j, const IPSwitchResult& v);

// One server: a login at `newIP` with the record's other settings, then "whoami".
IPSwitchResult testNewIPConnection(ssh::ServerConfig server, std::string_view newIP,
                                   std::string_view label, std::string_view oldIP,
                                   const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// CM, SBC, Proxy in this order. The error (when a server failed) carries that server's error
// text; the list then holds the results up to and including the failed one.
struct IPSwitchOutcome {
  std::vector<IPSwitchResult> results;
  std::optional<Error> error;
};
IPSwitchOutcome switchToNewIP(const IPChangeConfig& cfg,
                              const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The operation's form: the list, or the error alone.
Result<std::vector<IPSwitchResult>> SwitchToNewIP(
    const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The switch as an item of the change: a success when every server answered at its new address.
workflow::Outcome outcomeOf(const std::vector<IPSwitchResult>& switched);

}  // namespace tesk::ipchange
