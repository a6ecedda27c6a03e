#include "ipchange/watchdog.h"

#include "ipchange/step_course.h"

namespace tesk::ipchange {
namespace {

Phase watchdogPhase(const ssh::ExecutorFactory& factory) {
  Phase p;
  p.tag = "[守护进程]";
  p.successMessage = Message::of("watchdogRestored");
  p.failureMessage = Message::of("watchdogRestored");
  p.bestEffort = true;
  p.storeCommandBeforeConnect = true;
  p.factory = factory;
  p.find = [](const IPChangeConfig&, std::string_view id) -> Found {
    for (auto& s : GetWatchdogSteps()) {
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
  return p;
}

}  // namespace

std::vector<WatchdogStep> GetWatchdogSteps() {
  const std::string guard =
      "mv /vldata/server/cmenv/guard/services_guard.sh.bak "
      "/vldata/server/cmenv/guard/services_guard.sh 2>&1 || true";
  const std::string enable = "watchdog.sh enable 2>&1 || true";
  return {
      {"7.1", "恢复 CM 守护进程", "CM", guard, "restoreCMWatchdog"},
      {"7.2", "启用守护进程（SBC）", "SBC", enable, "enableWatchdogSBC"},
      {"7.3", "启用守护进程（Proxy）", "Proxy", enable, "enableWatchdogProxy"},
      {"7.4", "启用守护进程（Hub）", "Hub", enable, "enableWatchdogHub"},
  };
}

std::vector<workflow::ListedStep> watchdogStepList() {
  std::vector<workflow::ListedStep> out;
  for (const auto& s : GetWatchdogSteps()) out.push_back({s.id, s.key, s.server, 0, "", false});
  return out;
}

StepResult ExecuteWatchdogStep(const IPChangeConfig& cfg, std::string_view id,
                               const ssh::ExecutorFactory& factory) {
  return runStep(watchdogPhase(factory), cfg, id);
}

std::vector<StepResult> RestoreWatchdog(const IPChangeConfig& cfg,
                                        const ssh::ExecutorFactory& factory) {
  std::vector<std::string> ids;
  for (const auto& s : GetWatchdogSteps()) ids.push_back(s.id);
  return runAll(ids, cfg, [&](IPChangeConfig copy, std::string id) {
    return ExecuteWatchdogStep(copy, id, factory);
  });
}

}  // namespace tesk::ipchange
