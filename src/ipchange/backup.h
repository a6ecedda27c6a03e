// The backup phase (steps 1.1 to 1.8): time-stamped copies under /tmp, on the server that holds
// them, of every file the later phases rewrite and of the four database tables they change.
// Runs on the common step course; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ipchange/catalogue.h"
#include "ipchange/records.h"
#include "ipchange/step_result.h"
#include "ssh/executor.h"

namespace tesk::ipchange {

struct BackupStep {
  std::string id;
  std::string name;
  std::string server;
  // No command carries a password: the database dump reads it from `input`.
  std::string command;
  std::string copyCmd;
  bool noSudo = false;
  // What the operator is shown; the command itself.
  std::string shownCommand;
  // The command's standard input: the option file with the database password, for the dump.
  std::string input;
};

// The local time as 14 digits: year, month, day, hour, minute, second.
std::string backupTimestamp(std::chrono::system_clock::time_point t);

// The eight steps, with the time stamp of `now`.
std::vector<BackupStep> GetBackupSteps(
    const IPChangeConfig& cfg,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

StepResult ExecuteBackupStep(const IPChangeConfig& cfg, std::string_view id,
                             const ssh::ExecutorFactory& factory = ssh::NewExecutor);
// The eight steps as the console lists them.
std::vector<ListedStep> backupStepList();

std::vector<StepResult> ExecuteAllBackups(const IPChangeConfig& cfg,
                                          const ssh::ExecutorFactory& factory = ssh::NewExecutor);

}  // namespace tesk::ipchange
