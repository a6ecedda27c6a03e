// Phase 5 of the change: the cluster's services restarted in eight fixed steps, each followed by
// a pause that lets the service come up before the next step touches the cluster (5.6 is a wait
// of its own, without a server). A failing restart command does not fail its step: the console
// goes on, and the error's text is kept in the result's `error` and in the log. Calls keep
// nothing and may run at once on several threads (the console runs 5.7 and 5.8 together).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ipchange/records.h"
#include "ipchange/step_result.h"
#include "ssh/executor.h"
#include "workflow/plan.h"
#include "workflow/step_row.h"

namespace tesk::ipchange {

// A fresh copy of the eight steps, each with its pause (for the wait without a server, the wait
// itself).
std::vector<workflow::StepRow> GetRestartSteps();

// The eight steps as the console lists them, each with its pause.
std::vector<workflow::ListedStep> restartStepList();

// How a pause is taken; tests pass one that records instead of sleeping.
using Sleeper = std::function<void(std::chrono::seconds)>;
void sleepFor(std::chrono::seconds s);

// The command sent for a step: the background wrapping for 5.7 and 5.8, "sudo " before the rest.
std::string restartCommand(const workflow::StepRow& step);

StepResult ExecuteRestartStep(const IPChangeConfig& cfg, std::string_view id,
                              const ssh::ExecutorFactory& factory = ssh::NewExecutor,
                              const Sleeper& sleep = sleepFor);

std::vector<StepResult> RestartAllServices(const IPChangeConfig& cfg,
                                           const ssh::ExecutorFactory& factory = ssh::NewExecutor,
                                           const Sleeper& sleep = sleepFor);

// The output echoed into the log piece by piece, as the step does it (exposed for tests).
void echoOutput(std::string_view id, std::string_view output);

}  // namespace tesk::ipchange
