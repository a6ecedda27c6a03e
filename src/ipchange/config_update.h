// Phase 4 of the change: the old public addresses become the new ones in the cluster's
// configuration files, one in-place stream-editor substitution per sub-step, grouped by server
// into the group steps 4.1 to 4.4; and the reading of one configuration file for the console's
// viewer. Every call builds its lists afresh and keeps nothing, so calls may run on any threads.
//
// Two guards keep an operator's file intact:
// - only whole addresses are replaced: 198.51.100.11 is left alone inside 198.51.100.115,
//   1198.51.100.11 or 198.51.100.11.5, while every whole occurrence is replaced (several on a
//   line, at its ends, beside any punctuation, before a full stop);
// - a file that would receive two substitutions where one's new address is the other's old one
//   (or both have the same old address) is refused before anything is sent: the substitutions
//   would rewrite each other's work, and since steps can be run singly and again, no order of
//   runs could be trusted. The error names both addresses; the file stays as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipchange/records.h"
#include "ipchange/step_result.h"
#include "ssh/executor.h"
#include "workflow/plan.h"
#include "workflow/step_row.h"

namespace tesk::ipchange {

using workflow::StepRow;

// A sub-step's row: the file it rewrites as its `target`, the old and new addresses as its
// values, whose addresses they are ("CM", "SBC", "Proxy") as `whose`.
std::vector<StepRow> GetCMConfigSteps(const IPChangeConfig& cfg);
std::vector<StepRow> GetClusterConfigSteps(const IPChangeConfig& cfg);
std::vector<StepRow> GetSBCConfigSteps(const IPChangeConfig& cfg);
std::vector<StepRow> GetProxyConfigSteps(const IPChangeConfig& cfg);
// The fifteen sub-steps, 4.1.1 to 4.4.2.
std::vector<StepRow> allConfigSteps(const IPChangeConfig& cfg);
// The group steps 4.1 to 4.4, each with its sub-steps as members.
std::vector<StepRow> configGroups(const IPChangeConfig& cfg);

// The stream-editor expression that replaces whole occurrences of `oldIP` by `newIP` (both
// already valid dotted addresses). It runs its substitution twice: a replaced address consumes
// the character after it, which may be the character before the next occurrence.
std::string wholeAddressSedExpression(std::string_view oldIP, std::string_view newIP);

// The command a sub-step sends, or the error of the value that fails its rule or of the
// exchange that makes the file unsafe to rewrite. `cfg` is read for the exchange check.
Result<std::string> substitutionCommand(const StepRow& step, const IPChangeConfig& cfg);

// The group steps 4.1 to 4.4 as the console lists them.
std::vector<workflow::ListedStep> configStepList();

// A group ID ("4.1" to "4.4") runs the group; a sub-step ID runs that sub-step alone.
StepResult ExecuteConfigUpdate(const IPChangeConfig& cfg, std::string_view id,
                               const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The fifteen sub-steps singly, in order.
std::vector<StepResult> UpdateAllConfigs(const IPChangeConfig& cfg,
                                         const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The most the viewer reads of one file: far more than any configuration file holds.
inline constexpr std::size_t kMaxViewedFile = std::size_t{4} << 20;

// A regular file's content, read as root on `exec`, at most kMaxViewedFile bytes; a path that is
// not a regular file is refused, naming what it is. `path` must already be safe as a shell word.
Result<std::string> readRegularFile(ssh::Executor& exec, std::string_view path);

// The file's content as the server holds it. The path must be absolute, of letters, digits,
// "/", "-", "_" and "." only, without a ".." segment; anything else connects nothing. Only a
// regular file of at most kMaxViewedFile bytes is read.
Result<std::string> GetConfigFile(const IPChangeConfig& cfg, std::string_view server,
                                  std::string_view path,
                                  const ssh::ExecutorFactory& factory = ssh::NewExecutor);

}  // namespace tesk::ipchange
