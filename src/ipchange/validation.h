// The last phase of the change: on each of the four servers a fixed list of services is tested
// for a running process and a listening port (on a container-layout CM, MySQL as a running
// container). Changes nothing on the servers. The four servers are validated at once, and each
// server's checks run on a few parallel channels of its connection; results and log lines come in
// the lists' order, as one after another would give them. Keeps nothing, so separate calls may
// run on any threads.
//
// A port alternative matches a whole port number of a listening address only: a listener on
// 8080 does not pass a check for 80, and 33060 does not pass one for 3306.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/messages.h"
#include "ipchange/records.h"
#include "ipchange/validation_report.h"
#include "ssh/executor.h"
#include "workflow/outcome.h"

namespace tesk::ipchange {

struct ValidationCheckItem {
  std::string name;
  std::string process;
  std::string ports;  // alternatives separated by "|"
  int minPort = 0;    // carried, never read
  bool success = false;
  std::string message;
  std::string messageKey;
  // The table's message `message` was made from (core/messages.h).
  std::vector<Message> messageParts = {};
};

struct ServerValidationResult {
  std::string serverType;
  std::string serverName;
  bool success = false;
  std::vector<ValidationCheckItem> items;
  std::string summary;
  std::vector<Message> summaryParts = {};
  std::string startTime;
  std::string endTime;
  long long duration = 0;
};

struct AllValidationResult {
  bool success = false;
  std::map<std::string, ServerValidationResult> servers;
  std::string summary;
  std::vector<Message> summaryParts = {};
  // The report of this result, made when it was (ipchange/validation_report.h).
  ValidationReport report = {};
};

void to_json(nlohmann::ordered_json& j, const ValidationCheckItem& v);
void to_json(nlohmann::ordered_json& j, const ServerValidationResult& v);
void to_json(nlohmann::ordered_json& j, const AllValidationResult& v);
// The same forms read back (for a program that receives the answer as JSON): missing keys give
// zero values, unknown keys are ignored, a value of the wrong type throws nlohmann's type_error.
void from_json(const nlohmann::ordered_json& j, ValidationCheckItem& v);
void from_json(const nlohmann::ordered_json& j, ServerValidationResult& v);
void from_json(const nlohmann::ordered_json& j, AllValidationResult& v);

std::vector<ValidationCheckItem> GetCMValidationChecks();
std::vector<ValidationCheckItem> GetSBCValidationChecks();
std::vector<ValidationCheckItem> GetProxyValidationChecks();
std::vector<ValidationCheckItem> GetHubValidationChecks();

// The port test's pattern: any of the alternatives as the whole port of an address ("80|443"
// gives ":(80|443)([^0-9]|$)").
std::string wholePortPattern(std::string_view ports);

ValidationCheckItem checkProcessAndPort(ssh::Executor& exec, ValidationCheckItem item);
ValidationCheckItem checkDockerContainerAndPort(ssh::Executor& exec, std::string_view container,
                                                ValidationCheckItem item);

ServerValidationResult ValidateCM(const IPChangeConfig& cfg,
                                  const ssh::ExecutorFactory& factory = ssh::NewExecutor);
ServerValidationResult ValidateSBC(const IPChangeConfig& cfg,
                                   const ssh::ExecutorFactory& factory = ssh::NewExecutor);
ServerValidationResult ValidateProxy(const IPChangeConfig& cfg,
                                     const ssh::ExecutorFactory& factory = ssh::NewExecutor);
ServerValidationResult ValidateHub(const IPChangeConfig& cfg,
                                   const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// Never fails as a call; the map always holds "CM", "SBC", "Proxy" and "Hub".
AllValidationResult ValidateAllServers(const IPChangeConfig& cfg,
                                       const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// Validation as an item of the change: its verdict, with the summary as the message, and its report
// (the English one, which the command line keeps).
workflow::Outcome outcomeOf(const AllValidationResult& validated);

}  // namespace tesk::ipchange
