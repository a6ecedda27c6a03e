#include "ipchange/service.h"

#include <utility>

#include "ipchange/step_course.h"

namespace tesk::ipchange {
namespace {

std::vector<ServiceStep> allSteps() {
  auto steps = GetStopCMServiceSteps();
  for (auto& s : GetStopClusterServiceSteps()) steps.push_back(std::move(s));
  return steps;
}

std::vector<std::string> idsOf(const std::vector<ServiceStep>& steps) {
  std::vector<std::string> ids;
  for (const auto& s : steps) ids.push_back(s.id);
  return ids;
}

Phase servicePhase(const ssh::ExecutorFactory& factory) {
  Phase p;
  p.tag = "[停止服务]";
  p.successMessage = Message::of("finished");
  p.failureMessage = Message::of("finished");
  p.bestEffort = true;
  p.storeCommandBeforeConnect = true;
  p.find = [](const IPChangeConfig&, std::string_view id) -> Found {
    for (auto& s : allSteps()) {
      if (s.id != id) continue;
      CourseStep c;
      c.id = std::move(s.id);
      c.name = std::move(s.name);
      c.server = std::move(s.server);
      c.command = "sudo " + s.command;
      c.shown = c.command;
      return c;
    }
    return std::unexpected(std::nullopt);
  };
  p.factory = factory;
  return p;
}

std::vector<StepResult> runEach(const std::vector<std::string>& ids, const IPChangeConfig& cfg,
                                const ssh::ExecutorFactory& factory) {
  return runAll(ids, cfg, [&factory](IPChangeConfig c, std::string id) {
    return ExecuteServiceStep(c, id, factory);
  });
}

}  // namespace

std::vector<ServiceStep> GetStopCMServiceSteps() {
  return {
      {"3.1.1", "停止 DM Server", "CM", "/etc/init.d/dm_server stop", "stopDMServer"},
      {"3.1.2", "停止守护进程", "CM",
       "mv /vldata/server/cmenv/guard/services_guard.sh "
       "/vldata/server/cmenv/guard/services_guard.sh.bak 2>&1 || true",
       "stopWatchdog"},
  };
}

std::vector<ServiceStep> GetStopClusterServiceSteps() {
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
  std::vector<ServiceStep> steps;
  int n = 0;
  for (const char* server : {"SBC", "Proxy", "Hub"}) {
    for (const auto& k : kinds) {
      steps.push_back({"3.2." + std::to_string(++n), k.name, server, k.command, k.key});
    }
  }
  return steps;
}

std::vector<workflow::ListedStep> serviceStepList() {
  std::vector<workflow::ListedStep> out;
  // The phase's first step asks first: from it on, the cluster's services stop.
  for (const auto& s : allSteps()) out.push_back({s.id, s.key, s.server, 0, "", out.empty()});
  return out;
}

StepResult ExecuteServiceStep(const IPChangeConfig& cfg, std::string_view id,
                              const ssh::ExecutorFactory& factory) {
  return runStep(servicePhase(factory), cfg, id);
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
