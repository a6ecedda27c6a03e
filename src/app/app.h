// App: the one object whose operations the page calls by name (through the Dispatcher). It holds
// only the window context that file dialogs need, set once by `startup` before any call; every
// operation takes its records by value and keeps nothing, so calls may run on several threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/accounts.h"
#include "app/dialogs.h"
#include "app/local_files.h"
#include "base/error.h"
#include "ipchange/dns.h"
#include "ipchange/ip_switch.h"
#include "ipchange/preview.h"
#include "ipchange/records.h"
#include "ipchange/step_result.h"
#include "ipchange/validation.h"
#include "precheck/multi_server.h"
#include "ssh/connection_check.h"
#include "ssh/executor.h"
#include "ssh/server_config.h"

namespace tesk::app {

using HostInfo = std::map<std::string, std::string>;

// The host facts behind GetServerInfo; `factory` lets a test choose how the server is reached.
Result<HostInfo> getServerInfo(const ssh::ServerConfig& server,
                               const ssh::ExecutorFactory& factory = ssh::NewExecutor);

class App {
 public:
  // Window lifecycle hooks. `ctx` must outlive every call that may open a dialog.
  void startup(Dialogs* ctx) { ctx_ = ctx; }
  void domReady() {}
  // Writes the two closing lines to standard output.
  void shutdown();

  std::string Greet(std::string name) const;
  ssh::SSHTestResult TestSSHConnection(ssh::ServerConfig server) const;
  // Trusts the key `server` offers now in place of the recorded one, if its fingerprint is the
  // one the operator confirmed (see ssh::ReplaceHostKey). A whole record rather than an address,
  // since the Hub is reached only through its jump host.
  Result<ssh::HostKeyCheck> ReplaceHostKey(ssh::ServerConfig server, std::string fingerprint) const;
  Result<std::string> ExecuteCommand(ssh::ServerConfig server, std::string command) const;
  Result<HostInfo> GetServerInfo(ssh::ServerConfig server) const;

  Status ExportConfig(ServerMap servers) const;
  Result<std::optional<ServerConfigFile>> ImportConfig() const;
  Status SaveConfigToFile(std::string text) const;
  Result<std::string> LoadConfigFromFile() const;
  Status ExportValidationReport(std::string text) const;
  // The key file the operator picks for a server's login (null on cancel).
  Result<std::optional<std::string>> ChooseKeyFile() const;
  // Not an operation of its own: the dispatcher's ExportChangeRecord saves through it.
  Status SaveChangeRecord(const std::string& changeId, bool json, const std::string& text) const;

  std::vector<std::string> GetDatabaseTables() const;

  // The workflow's first half: discovery on the CM, backups, the DNS check and the service stop
  // (each served by its ipchange unit with the real executors).
  Result<std::string> GetClusterName(ssh::ServerConfig server) const;
  Result<std::string> GetMySQLPassword(ssh::ServerConfig server) const;
  Result<std::string> GetCMVersion(ssh::ServerConfig server) const;
  // Keys "sbcFile" and "proxyFile".
  Result<std::map<std::string, std::string>> ResolveClusterFiles(ssh::ServerConfig server,
                                                                 std::string clusterName) const;
  ipchange::StepResult ExecuteBackupStep(ipchange::IPChangeConfig cfg, std::string id) const;
  std::vector<ipchange::StepResult> ExecuteAllBackups(ipchange::IPChangeConfig cfg) const;
  std::map<std::string, ipchange::DNSCheckResult> CheckAllDNS(ipchange::IPChangeConfig cfg) const;
  ipchange::StepResult ExecuteServiceStep(ipchange::IPChangeConfig cfg, std::string id) const;
  std::vector<ipchange::StepResult> StopCMServices(ipchange::IPChangeConfig cfg) const;
  std::vector<ipchange::StepResult> StopClusterServices(ipchange::IPChangeConfig cfg) const;

  // Checks a user name and password against the accounts file (see accounts.h).
  Result<LoginResult> Login(std::string username, std::string password) const;

  Result<precheck::PreCheckResult> RunPreCheck(ssh::ServerConfig server) const;
  precheck::AllPreCheckResult RunPreCheckAll(ServerMap servers) const;
  precheck::TimeSyncResult CheckTimeSync(ServerMap servers) const;
  // The workflow's second half: configuration files, database, the new-address check, restarts,
  // watchdogs and validation (each served by its ipchange unit with the real executors).
  ipchange::StepResult ExecuteConfigUpdate(ipchange::IPChangeConfig cfg, std::string id) const;
  std::vector<ipchange::StepResult> UpdateAllConfigs(ipchange::IPChangeConfig cfg) const;
  Result<std::string> GetConfigFile(ipchange::IPChangeConfig cfg, std::string server,
                                    std::string path) const;
  ipchange::StepResult ExecuteDatabaseUpdate(ipchange::IPChangeConfig cfg, std::string id) const;
  std::vector<ipchange::StepResult> UpdateDatabase(ipchange::IPChangeConfig cfg) const;
  Result<std::string> QueryDatabaseTable(ipchange::IPChangeConfig cfg, std::string table) const;
  // What phase 4 would change, read-only.
  ipchange::ChangeView PreviewChanges(ipchange::IPChangeConfig cfg) const;
  Result<std::vector<ipchange::IPSwitchResult>> SwitchToNewIP(ipchange::IPChangeConfig cfg) const;
  ipchange::StepResult ExecuteRestartStep(ipchange::IPChangeConfig cfg, std::string id) const;
  std::vector<ipchange::StepResult> RestartAllServices(ipchange::IPChangeConfig cfg) const;
  ipchange::StepResult ExecuteWatchdogStep(ipchange::IPChangeConfig cfg, std::string id) const;
  std::vector<ipchange::StepResult> RestoreWatchdog(ipchange::IPChangeConfig cfg) const;
  ipchange::AllValidationResult ValidateAllServers(ipchange::IPChangeConfig cfg) const;

 private:
  Dialogs* ctx_ = nullptr;
};

}  // namespace tesk::app
