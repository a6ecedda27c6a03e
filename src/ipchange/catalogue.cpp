#include "ipchange/catalogue.h"

#include <algorithm>

#include "ipchange/backup.h"
#include "ipchange/config_update.h"
#include "ipchange/database.h"
#include "ipchange/restart.h"
#include "ipchange/restore.h"
#include "ipchange/service.h"
#include "ipchange/watchdog.h"

namespace tesk::ipchange {
namespace {

void add(CataloguePhase& phase, const std::vector<ListedStep>& listed, const char* operation) {
  for (const auto& s : listed) {
    phase.steps.push_back({s.id, s.key, s.server.empty() ? "-" : s.server, operation,
                           s.pauseSeconds, s.runsWith, s.askBefore});
  }
}

}  // namespace

std::vector<CataloguePhase> consoleCatalogue() {
  // The stop phase's run-alls each stop one half (StopCMServices, StopClusterServices), and the
  // fourth phase's (UpdateAllConfigs, UpdateDatabase) run sub-steps, not the listed steps: so
  // neither phase has one.
  CataloguePhase backups{1, "ExecuteAllBackups", {}};
  add(backups, backupStepList(), "ExecuteBackupStep");
  CataloguePhase stops{3, std::nullopt, {}};
  add(stops, serviceStepList(), "ExecuteServiceStep");
  // Two lists with different operations share this phase: the configuration steps come first, then
  // the database steps.
  CataloguePhase updates{4, std::nullopt, {}};
  add(updates, configStepList(), "ExecuteConfigUpdate");
  add(updates, databaseStepList(), "ExecuteDatabaseUpdate");
  CataloguePhase restarts{5, "RestartAllServices", {}};
  add(restarts, restartStepList(), "ExecuteRestartStep");
  CataloguePhase watchdogs{6, "RestoreWatchdog", {}};
  add(watchdogs, watchdogStepList(), "ExecuteWatchdogStep");
  return {backups, stops, updates, restarts, watchdogs};
}

namespace {

// The items whose work a backup's restore takes away: the groups of phase 4 that rewrite one of
// the files it copies, and the database update for the dump. Worked out on a record whose names
// are placeholders: a copy's place and a sub-step's file are the same function of them.
std::vector<std::string> revertedBy(std::string_view backup) {
  IPChangeConfig cfg;
  cfg.clusterName = "cluster";
  cfg.clusterSBCFile = "cluster-sbc.ini";
  cfg.clusterProxyFile = "cluster-proxy.ini";
  std::vector<std::string> out;
  auto add = [&](std::string id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  };
  for (const auto& copy : backupCopies(cfg, backup, "0")) {
    if (copy.target == kDatabaseTarget) {
      for (const auto& s : databaseStepList()) add(s.id);
      continue;
    }
    for (const auto& sub : allConfigSteps(cfg)) {
      // A sub-step "4.1.2" belongs to the group "4.1".
      if (sub.server == copy.server && sub.target == copy.target) {
        add(sub.id.substr(0, sub.id.rfind('.')));
      }
    }
  }
  return out;
}

workflow::Plan buildPlan() {
  workflow::Plan plan;
  auto item = [&](std::string_view id, int phase, const char* server, const char* operation,
                  bool askBefore = false, bool completes = false) {
    plan.items.push_back(
        {std::string(id), phase, server, operation, 0, "", askBefore, false, completes});
  };
  auto steps = [&](int phase, const std::vector<ListedStep>& listed, const char* operation) {
    for (const auto& s : listed) {
      plan.items.push_back({s.id, phase, s.server.empty() ? "-" : s.server, operation,
                            s.pauseSeconds, s.runsWith, s.askBefore, phase == 1, false});
    }
  };
  item(kDiscoveryItem, 0, "CM", "");
  steps(1, backupStepList(), "ExecuteBackupStep");
  item(kDnsItem, 2, "-", "CheckAllDNS");
  item(kTimeSyncItem, 2, "-", "CheckTimeSync");
  steps(3, serviceStepList(), "ExecuteServiceStep");
  steps(4, configStepList(), "ExecuteConfigUpdate");
  steps(4, databaseStepList(), "ExecuteDatabaseUpdate");
  item(kSwitchItem, 4, "-", "SwitchToNewIP", true);
  steps(5, restartStepList(), "ExecuteRestartStep");
  steps(6, watchdogStepList(), "ExecuteWatchdogStep");
  item(kValidationItem, 7, "-", "ValidateAllServers", false, true);
  for (const auto& backup : undoOrder()) {
    plan.restores.push_back({restoreId(backup), backup, "RestoreBackup", revertedBy(backup)});
  }
  return plan;
}

}  // namespace

const workflow::Plan& changePlan() {
  static const workflow::Plan plan = buildPlan();
  return plan;
}

void to_json(nlohmann::ordered_json& j, const CatalogueStep& s) {
  j = nlohmann::ordered_json{{"id", s.id},
                             {"key", s.key},
                             {"server", s.server},
                             {"operation", s.operation},
                             {"pauseSeconds", s.pauseSeconds},
                             {"runsWith", s.runsWith},
                             {"askBefore", s.askBefore}};
}

void to_json(nlohmann::ordered_json& j, const CataloguePhase& p) {
  j = nlohmann::ordered_json::object();
  j["number"] = p.number;
  // The key is written even without a run-all, as null. Both branches are wrapped because the
  // conditional needs one common type.
  j["runAll"] = p.runAll ? nlohmann::ordered_json(*p.runAll) : nlohmann::ordered_json(nullptr);
  // Each element is converted by the to_json for CatalogueStep above.
  j["steps"] = p.steps;
}

}  // namespace tesk::ipchange
