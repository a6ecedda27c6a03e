/*
 * Carries out the operations the page calls, mostly by handing each one to the unit that does the
 * work and returning its answer unchanged. File operations also pass on the dialog context that
 * startup stored, so startup has to come before them. Three do more here: the host facts open and
 * close their own executor, the cluster files are reshaped into a map, and a login finds the
 * accounts file, checks it and logs the outcome.
 */
#include "app/app.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/log.h"
#include "ipchange/backup.h"
#include "ipchange/database.h"
#include "ipchange/discovery.h"
#include "ipchange/service.h"

namespace tesk::app {

// Opens an executor, asks once and closes it whether or not the question succeeded. An error from
// GetHostInfo is returned as it came; only a failure to create the executor gets the added
// context, and then there is nothing to close.
Result<HostInfo> getServerInfo(const ssh::ServerConfig& server,
                               const ssh::ExecutorFactory& factory) {
  auto executor = factory(server);
  if (!executor) return fail(wrap("failed to create SSH executor", executor.error()));
  auto info = (*executor)->GetHostInfo();
  (void)(*executor)->Close();  // the answer is already in hand; a failed close changes nothing
  return info;
}

// The flush is needed when standard output is a file or pipe: it is then fully buffered, and the
// lines could be lost if the process ended abruptly.
void App::shutdown() {
  std::fputs("正在关闭应用，清理资源...\n", stdout);
  std::fputs("资源清理完成\n", stdout);
  std::fflush(stdout);
}

std::string App::Greet(std::string name) const {
  return fmt::format("Hello {}, It's show time!", name);
}

ssh::SSHTestResult App::TestSSHConnection(ssh::ServerConfig server) const {
  return ssh::TestConnection(server);
}

Result<ssh::HostKeyCheck> App::ReplaceHostKey(ssh::ServerConfig server,
                                              std::string fingerprint) const {
  return ssh::ReplaceHostKey(server, fingerprint);
}

Result<std::string> App::ExecuteCommand(ssh::ServerConfig server, std::string command) const {
  return ssh::ExecuteCommand(server, command);
}

// Calls the free function above, whose name differs only in its first letter's case. With no
// factory given, it uses ssh::NewExecutor.
Result<HostInfo> App::GetServerInfo(ssh::ServerConfig server) const {
  return getServerInfo(server);
}

Status App::ExportConfig(ServerMap servers) const { return exportConfig(ctx_, servers); }

// The optional inside the Result lets a call succeed and still bring back no configuration, which
// is different from an error.
Result<std::optional<ServerConfigFile>> App::ImportConfig() const { return importConfig(ctx_); }

Status App::SaveConfigToFile(std::string text) const { return saveConfigToFile(ctx_, text); }

Result<std::string> App::LoadConfigFromFile() const { return loadConfigFromFile(ctx_); }

Result<std::optional<std::string>> App::ChooseKeyFile() const { return chooseKeyFile(ctx_); }

// Takes references where the page's operations take copies, since it is called from C++ by the
// dispatcher with values that outlive the call.
Status App::SaveChangeRecord(const std::string& changeId, bool json,
                             const std::string& text) const {
  return exportChangeRecord(ctx_, changeId, json, text);
}

Status App::ExportValidationReport(std::string text) const {
  return exportValidationReport(ctx_, text);
}

std::vector<std::string> App::GetDatabaseTables() const {
  // The tables the database viewer may query; fixed, so no connection is needed to list them.
  return ipchange::viewableTables();
}

// The ipchange:: prefix is required here and in the calls below that share a name with their
// method: without it the member would be found first and call itself.
Result<std::string> App::GetClusterName(ssh::ServerConfig server) const {
  return ipchange::GetClusterName(server);
}

Result<std::string> App::GetMySQLPassword(ssh::ServerConfig server) const {
  return ipchange::GetMySQLPassword(server);
}

Result<std::string> App::GetCMVersion(ssh::ServerConfig server) const {
  return ipchange::GetCMVersion(server);
}

// Turns the unit's struct into a map, so its two keys are part of what the page relies on;
// renaming one here means changing the page too.
Result<std::map<std::string, std::string>> App::ResolveClusterFiles(ssh::ServerConfig server,
                                                                    std::string clusterName) const {
  auto files = ipchange::ResolveClusterFiles(server, clusterName);
  if (!files) return fail(std::move(files.error()));
  return std::map<std::string, std::string>{{"sbcFile", files->sbcFile},
                                            {"proxyFile", files->proxyFile}};
}

// A StepResult is returned without a Result around it, so a failed step has to be reported inside
// the record.
ipchange::StepResult App::ExecuteBackupStep(ipchange::IPChangeConfig cfg, std::string id) const {
  return ipchange::ExecuteBackupStep(cfg, id);
}

std::vector<ipchange::StepResult> App::ExecuteAllBackups(ipchange::IPChangeConfig cfg) const {
  return ipchange::ExecuteAllBackups(cfg);
}

std::map<std::string, ipchange::DNSCheckResult> App::CheckAllDNS(
    ipchange::IPChangeConfig cfg) const {
  return ipchange::CheckAllDNS(cfg);
}

ipchange::StepResult App::ExecuteServiceStep(ipchange::IPChangeConfig cfg, std::string id) const {
  return ipchange::ExecuteServiceStep(cfg, id);
}

std::vector<ipchange::StepResult> App::StopCMServices(ipchange::IPChangeConfig cfg) const {
  return ipchange::StopCMServices(cfg);
}

std::vector<ipchange::StepResult> App::StopClusterServices(ipchange::IPChangeConfig cfg) const {
  return ipchange::StopClusterServices(cfg);
}

// A missing accounts path is turned into the same kind of failure as a refused login, so both take
// the single logging route below. With a relative TESK_ACCOUNTS_FILE, for example, the store is
// never built and the path error is what gets logged and returned.
Result<LoginResult> App::Login(std::string username, std::string password) const {
  auto path = accountsFilePath();
  auto result = path ? AccountStore(*path).verify(username, password)
                     : Result<LoginResult>(fail(path.error()));
  // The name logged is the one stored in the accounts file, known only once the check has passed.
  if (result) {
    TESK_LOG("Login accepted: {} ({})", result->username, result->role);
  } else {
    // The typed name stays out of the log: operators sometimes type a password into it.
    TESK_LOG("Login rejected: {}", result.error().text());
  }
  return result;
}

Result<precheck::PreCheckResult> App::RunPreCheck(ssh::ServerConfig server) const {
  return precheck::RunPreCheck(server);
}

precheck::AllPreCheckResult App::RunPreCheckAll(ServerMap servers) const {
  return precheck::RunPreCheckAll(servers);
}

// Runs the clock comparison by itself, without the per-server checks of RunPreCheckAll.
precheck::TimeSyncResult App::CheckTimeSync(ServerMap servers) const {
  return precheck::checkTimeSync(servers);
}

}  // namespace tesk::app
