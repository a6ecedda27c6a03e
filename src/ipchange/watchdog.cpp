#include "ipchange/watchdog.h"

#include "ipchange/step_course.h"

namespace tesk::ipchange {
namespace {

Phase watchdogPhase(const ssh::ExecutorFactory& factory) {
  Phase p;
  p.tag = "[守护进程]";
  p.successMessage = "守护进程恢复完成";
  p.failureMessage = "守护进程恢复完成";
  p.bestEffort = true;
  p.storeCommandBeforeConnect = true;
  p.factory = factory;
  p.steps = [](const IPChangeConfig&) {
    std::vector<CourseStep> out;
    for (const auto& s : GetWatchdogSteps()) {
      CourseStep c;
      c.id = s.id;
      c.name = s.name;
      c.server = s.server;
      c.command = "sudo " + s.command;
      c.shown = c.command;
      out.push_back(std::move(c));
    }
    return out;
  };
  return p;
}

}  // namespace

std::vector<WatchdogStep> GetWatchdogSteps() {
  const std::string guard =
      "mv /vldata/server/cmenv/guard/services_guard.sh.bak "
      "/vldata/server/cmenv/guard/services_guard.sh 2>&1 || true";
  const std::string enable = "watchdog.sh enable 2>&1 || true";
  return {
      {"7.1", "恢复 CM 守护进程", "CM", guard},
      {"7.2", "启用守护进程（SBC）", "SBC", enable},
      {"7.3", "启用守护进程（Proxy）", "Proxy", enable},
      {"7.4", "启用守护进程（Hub）", "Hub", enable},
  };
}

StepResult ExecuteWatchdogStep(const IPChangeConfig& cfg, std::string_view id,
                               const ssh::ExecutorFactory& factory) {
  return runStep(watchdogPhase(factory), cfg, id);
}

std::vector<StepResult> RestoreWatchdog(const IPChangeConfig& cfg,
                                        const ssh::ExecutorFactory& factory) {
  const Phase p = watchdogPhase(factory);
  return runAll(stepIds(p, cfg), cfg, [&](IPChangeConfig copy, std::string id) {
    return ExecuteWatchdogStep(copy, id, factory);
  });
}

}  // namespace tesk::ipchange
