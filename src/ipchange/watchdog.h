// Phase 6 of the change: the self-healing the stop phase switched off comes back: the CM's guard
// script is moved back in place, and the watchdog is enabled on SBC, Proxy and Hub. A failing
// command does not fail its step (the console goes on); its error's text is kept in the result's
// `error`. Calls keep nothing and may run on any threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ipchange/records.h"
#include "ipchange/step_result.h"
#include "ssh/executor.h"
#include "workflow/plan.h"
#include "workflow/step_row.h"

namespace tesk::ipchange {

// The four steps; each command is sent with "sudo " in front.
std::vector<workflow::StepRow> GetWatchdogSteps();

// The four steps as the console lists them.
std::vector<workflow::ListedStep> watchdogStepList();

StepResult ExecuteWatchdogStep(const IPChangeConfig& cfg, std::string_view id,
                               const ssh::ExecutorFactory& factory = ssh::NewExecutor);

std::vector<StepResult> RestoreWatchdog(const IPChangeConfig& cfg,
                                        const ssh::ExecutorFactory& factory = ssh::NewExecutor);

}  // namespace tesk::ipchange
