/*
 * Runs the commands that stop the cluster's services, step by step. Two fixed tables hold the
 * steps, one for the CM and one for the other servers; `allSteps` joins them for listing and
 * lookup. ExecuteServiceStep finds a row by ID and hands it to the common step course, and the two
 * Stop functions do so for the IDs of their own table.
 */
#include "ipchange/service.h"

#include <utility>

#include "ipchange/servers.h"
#include "workflow/step_course.h"

namespace tesk::ipchange {
namespace {

using workflow::Found;
using workflow::Phase;

std::vector<StepRow> allSteps() {
  auto steps = GetStopCMServiceSteps();
  for (auto& s : GetStopClusterServiceSteps()) steps.push_back(std::move(s));
  return steps;
}

std::vector<std::string> idsOf(const std::vector<StepRow>& steps) {
  std::vector<std::string> ids;
  for (const auto& s : steps) ids.push_back(s.id);
  return ids;
}

Phase servicePhase(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory) {
  Phase p;
  p.tag = "[停止服务]";
  // Best effort has one ending, so both messages are the same; a command's failure shows in the
  // result's error instead.
  p.successMessage = Message::of("finished");
  p.failureMessage = Message::of("finished");
  p.bestEffort = true;
  p.storeCommandBeforeConnect = true;
  p.find = [](std::string_view id) -> Found {
    const auto rows = allSteps();
    if (const StepRow* row = workflow::findRow(rows, id)) return workflow::plainStep(*row);
    // An unknown ID gives no error detail, just the absence of a step.
    return std::unexpected(std::nullopt);
  };
  p.servers = serversOf(cfg);
  p.factory = factory;
  return p;
}

std::vector<StepResult> runEach(const std::vector<std::string>& ids, const IPChangeConfig& cfg,
                                const ssh::ExecutorFactory& factory) {
  return workflow::runAll(ids, cfg, [&factory](IPChangeConfig c, std::string id) {
    return ExecuteServiceStep(c, id, factory);
  });
}

}  // namespace

// `|| true` on the second command matters when it is run again: the script has already been moved,
// `mv` fails and the step still passes. The first command has none, so its failure is reported as
// an error.
std::vector<StepRow> GetStopCMServiceSteps() {
  return {
      {.id = "3.1.1",
       .name = "停止 DM Server",
       .server = "CM",
       .key = "stopDMServer",
       .command = "/etc/init.d/dm_server stop"},
      {.id = "3.1.2",
       .name = "停止守护进程",
       .server = "CM",
       .key = "stopWatchdog",
       .command = "mv /vldata/server/cmenv/guard/services_guard.sh "
                  "/vldata/server/cmenv/guard/services_guard.sh.bak 2>&1 || true"},
  };
}

std::vector<StepRow> GetStopClusterServiceSteps() {
  struct Kind {
    const char* name;
    const char* command;
    const char* key;
  };
  constexpr Kind kinds[] = {
      {"停止守护进程", "watchdog.sh disable 2>&1 || true", "stopWatchdog"},
      {"停止 Cluster 服务", "/etc/init.d/clusterservice stop 2>&1 || true", "stopClusterService"},
      {"停止 Java 服务", "/home/env/java/stop_java.sh 2>&1 || true", "stopJavaService"},
  };
  std::vector<StepRow> steps;
  int n = 0;
  for (const char* server : {"SBC", "Proxy", "Hub"}) {
    for (const auto& k : kinds) {
      // The number runs on across the servers, so an ID depends on the order of both lists: SBC
      // has 3.2.1 to 3.2.3, and Proxy's cluster service, second of its three, is 3.2.5. Adding a
      // kind or moving a server renumbers steps.
      steps.push_back({.id = "3.2." + std::to_string(++n),
                       .name = k.name,
                       .server = server,
                       .key = k.key,
                       .command = k.command});
    }
  }
  return steps;
}

std::vector<workflow::ListedStep> serviceStepList() {
  auto out = workflow::listed(allSteps());
  // The phase's first step asks first: from it on, the cluster's services stop.
  if (!out.empty()) out.front().askBefore = true;
  return out;
}

StepResult ExecuteServiceStep(const IPChangeConfig& cfg, std::string_view id,
                              const ssh::ExecutorFactory& factory) {
  return workflow::runStep(servicePhase(cfg, factory), id);
}

std::vector<StepResult> StopCMServices(const IPChangeConfig& cfg,
                                       const ssh::ExecutorFactory& factory) {
  return runEach(idsOf(GetStopCMServiceSteps()), cfg, factory);
}

std::vector<StepResult> StopClusterServices(const IPChangeConfig& cfg,
                                            const ssh::ExecutorFactory& factory) {
  return runEach(idsOf(GetStopClusterServiceSteps()), cfg, factory);
}

}  // namespace tesk::ipchange
