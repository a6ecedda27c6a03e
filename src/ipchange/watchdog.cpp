#include "ipchange/watchdog.h"

#include "ipchange/servers.h"
#include "workflow/step_course.h"

namespace tesk::ipchange {
namespace {

using workflow::Found;
using workflow::Phase;
using workflow::StepRow;

Phase watchdogPhase(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory) {
  Phase p;
  p.tag = "[守护进程]";
  p.successMessage = Message::of("watchdogRestored");
  p.failureMessage = Message::of("watchdogRestored");
  p.bestEffort = true;
  p.storeCommandBeforeConnect = true;
  p.factory = factory;
  p.servers = serversOf(cfg);
  p.find = [](std::string_view id) -> Found {
    const auto rows = GetWatchdogSteps();
    if (const StepRow* row = workflow::findRow(rows, id)) return workflow::plainStep(*row);
    return std::unexpected(std::nullopt);
  };
  return p;
}

}  // namespace

std::vector<StepRow> GetWatchdogSteps() {
  const std::string guard =
      "mv /vldata/server/cmenv/guard/services_guard.sh.bak "
      "/vldata/server/cmenv/guard/services_guard.sh 2>&1 || true";
  const std::string enable = "watchdog.sh enable 2>&1 || true";
  return {
      {.id = "7.1",
       .name = "恢复 CM 守护进程",
       .server = "CM",
       .key = "restoreCMWatchdog",
       .command = guard},
      {.id = "7.2",
       .name = "启用守护进程（SBC）",
       .server = "SBC",
       .key = "enableWatchdogSBC",
       .command = enable},
      {.id = "7.3",
       .name = "启用守护进程（Proxy）",
       .server = "Proxy",
       .key = "enableWatchdogProxy",
       .command = enable},
      {.id = "7.4",
       .name = "启用守护进程（Hub）",
       .server = "Hub",
       .key = "enableWatchdogHub",
       .command = enable},
  };
}

std::vector<workflow::ListedStep> watchdogStepList() {
  return workflow::listed(GetWatchdogSteps());
}

StepResult ExecuteWatchdogStep(const IPChangeConfig& cfg, std::string_view id,
                               const ssh::ExecutorFactory& factory) {
  return workflow::runStep(watchdogPhase(cfg, factory), id);
}

std::vector<StepResult> RestoreWatchdog(const IPChangeConfig& cfg,
                                        const ssh::ExecutorFactory& factory) {
  std::vector<std::string> ids;
  for (const auto& s : GetWatchdogSteps()) ids.push_back(s.id);
  return workflow::runAll(ids, cfg, [&](IPChangeConfig copy, std::string id) {
    return ExecuteWatchdogStep(copy, id, factory);
  });
}

}  // namespace tesk::ipchange
