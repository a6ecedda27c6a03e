// The service stop phase (steps 3.1.1, 3.1.2 on the CM and 3.2.1 to 3.2.9 on SBC, Proxy and Hub):
// watchdogs, cluster services and Java services stopped before any configuration is rewritten.
// Best effort on the common step course: a stop command that fails still completes its step as
// done, with its error kept in the result. Safe from any thread.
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

using workflow::StepRow;

// 3.1.1 and 3.1.2; each command is sent with "sudo " in front.
std::vector<StepRow> GetStopCMServiceSteps();
// 3.2.1 to 3.2.9, three per server.
std::vector<StepRow> GetStopClusterServiceSteps();

// The eleven steps as the console lists them.
std::vector<workflow::ListedStep> serviceStepList();

StepResult ExecuteServiceStep(const IPChangeConfig& cfg, std::string_view id,
                              const ssh::ExecutorFactory& factory = ssh::NewExecutor);
std::vector<StepResult> StopCMServices(const IPChangeConfig& cfg,
                                       const ssh::ExecutorFactory& factory = ssh::NewExecutor);
std::vector<StepResult> StopClusterServices(const IPChangeConfig& cfg,
                                            const ssh::ExecutorFactory& factory = ssh::NewExecutor);

}  // namespace tesk::ipchange
