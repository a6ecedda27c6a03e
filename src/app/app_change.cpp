// The App operations of the workflow's second half: each hands its copies to its ipchange unit.
#include "app/app.h"
#include "ipchange/config_update.h"
#include "ipchange/database.h"
#include "ipchange/restart.h"
#include "ipchange/watchdog.h"

namespace tesk::app {

using ipchange::IPChangeConfig;
using ipchange::StepResult;

// The using lines above bring in two types and no functions, so the call has to name ipchange:: or
// it would find this method and recurse.
StepResult App::ExecuteConfigUpdate(IPChangeConfig cfg, std::string id) const {
  return ipchange::ExecuteConfigUpdate(cfg, id);
}
// The phase-wide form: one call returns a list of step results, where the form above takes a
// single step's id.
std::vector<StepResult> App::UpdateAllConfigs(IPChangeConfig cfg) const {
  return ipchange::UpdateAllConfigs(cfg);
}
// The answer is plain text with no field for a failure, hence the Result. Server and path are
// passed on as given.
Result<std::string> App::GetConfigFile(IPChangeConfig cfg, std::string server,
                                       std::string path) const {
  return ipchange::GetConfigFile(cfg, server, path);
}
StepResult App::ExecuteDatabaseUpdate(IPChangeConfig cfg, std::string id) const {
  return ipchange::ExecuteDatabaseUpdate(cfg, id);
}
std::vector<StepResult> App::UpdateDatabase(IPChangeConfig cfg) const {
  return ipchange::UpdateDatabase(cfg);
}
// GetDatabaseTables lists the table names the viewer may ask for.
Result<std::string> App::QueryDatabaseTable(IPChangeConfig cfg, std::string table) const {
  return ipchange::QueryDatabaseTable(cfg, table);
}
ipchange::ChangeView App::PreviewChanges(IPChangeConfig cfg) const {
  return ipchange::PreviewChanges(cfg);
}
// The Result can fail as a whole, apart from what the individual entries say, so callers must test
// it before reading the list.
Result<std::vector<ipchange::IPSwitchResult>> App::SwitchToNewIP(IPChangeConfig cfg) const {
  return ipchange::SwitchToNewIP(cfg);
}
StepResult App::ExecuteRestartStep(IPChangeConfig cfg, std::string id) const {
  return ipchange::ExecuteRestartStep(cfg, id);
}
std::vector<StepResult> App::RestartAllServices(IPChangeConfig cfg) const {
  return ipchange::RestartAllServices(cfg);
}
StepResult App::ExecuteWatchdogStep(IPChangeConfig cfg, std::string id) const {
  return ipchange::ExecuteWatchdogStep(cfg, id);
}
std::vector<StepResult> App::RestoreWatchdog(IPChangeConfig cfg) const {
  return ipchange::RestoreWatchdog(cfg);
}
ipchange::AllValidationResult App::ValidateAllServers(IPChangeConfig cfg) const {
  return ipchange::ValidateAllServers(cfg);
}

}  // namespace tesk::app
