// The one course every numbered step of the workflow follows: find the step, make its result,
// connect to its server, send its command, complete the result, close. A phase describes itself
// with a `Phase` (tag, step list, messages, when the command is stored, and the few places where
// it departs from the course); `runStep` and `runAll` do the rest. Both take their record by
// reference and keep nothing, so any number may run at once on different threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "ipchange/types.h"
#include "ssh/executor.h"

namespace tesk::ipchange {

// Writes the phase's log lines: its tag, one blank, the text.
class PhaseLog {
 public:
  explicit PhaseLog(std::string_view tag) : tag_(tag) {}
  template <typename... A>
  void operator()(fmt::format_string<A...> f, A&&... a) const {
    line(fmt::format(f, std::forward<A>(a)...));
  }
  void line(std::string_view text) const;
  std::string_view tag() const { return tag_; }

 private:
  std::string_view tag_;
};

// A step as the course runs it.
struct CourseStep {
  std::string id;
  std::string name;
  std::string server;
  // Sent exactly as it stands: the phase has already put "sudo " in front where it does.
  std::string command;
  // What the result's `command` holds and the log shows: the command with any secret masked.
  // Empty when no command could be formed.
  std::string shown;
  // Set when a value failed its rule: the step fails as if its command had failed, and nothing
  // is connected or sent.
  std::optional<Error> rejected;
  // How a rejected step reads when not as a failed command: the log line instead of
  // "执行失败: ...", the message instead of the phase's failure message. A rejection whose error
  // text is empty leaves the result's `error` empty.
  std::string rejectedLine;
  std::string rejectedMessage;
  // The line logged once the step is found; empty gives "ID - name (服务器: server)".
  std::string heading;
  // Lines logged just before the command line (what a wrapped command does, for instance).
  std::vector<std::string> notes;
  // A second command for the phase's own `run` to send on the same executor after the first
  // (the copy out of a container, for instance); the default run ignores it.
  std::string followUp;
  // Written to the command's standard input (the option file that carries the database
  // password, for instance).
  std::string input;
  // A password that the command or its input carries: masked out of every error text the
  // course logs or returns, since a client may quote its options or command line in an error.
  std::string secret;
};

// What running a step's command (or commands) gave.
struct Ran {
  bool ok = false;
  std::string output;
  std::optional<Error> error;
  // The result's message on failure when it is not the phase's failure message.
  std::string failureMessage;
};

struct Phase {
  std::string_view tag;
  std::string_view successMessage;
  std::string_view failureMessage;
  // Backups name the asked ID in the error of a missing step; other phases leave it empty.
  bool errorForMissingStep = false;
  // Stored (and logged) before connecting, so a failed connection still shows the command; a
  // phase may instead store it once the connection is open.
  bool storeCommandBeforeConnect = true;
  // Best effort: a command that fails still completes its step as a success with the success
  // message, so the console goes on; its error is kept in the result's `error` for the operator.
  bool bestEffort = false;
  // The label of the command's log line.
  std::string_view commandLabel = "执行命令";

  // The phase's steps, built anew from the record on each call.
  std::function<std::vector<CourseStep>(const IPChangeConfig&)> steps;
  // Runs the command on the open executor and logs its outcome; empty: `runCommand`.
  std::function<Ran(ssh::Executor&, const CourseStep&, const PhaseLog&)> run;
  // A step that needs no server: returns true when it completed the result itself.
  std::function<bool(const CourseStep&, StepResult&, const PhaseLog&)> withoutServer;
  // Called after the result is completed and before the executor closes (a pause, for instance).
  std::function<void(const CourseStep&, const StepResult&, const PhaseLog&)> afterComplete;

  ssh::ExecutorFactory factory = ssh::NewExecutor;
};

// The course's default run: one Execute, its outcome logged as "执行成功: ID" or, on failure,
// "执行失败: error, 输出: output" ("执行完成（有错误但继续）: ..." for a best-effort phase).
Ran runCommand(ssh::Executor& exec, const CourseStep& step, const PhaseLog& log, bool bestEffort);

// Sends one command with the step's input; a failure's text comes back with the step's secret
// masked.
Result<std::string> sendCommand(ssh::Executor& exec, const CourseStep& step,
                                const std::string& command);

// A step whose call the operator cancelled (see core/cancel.h) did not succeed, however its
// command ended: a best-effort step would otherwise report the killed command as done.
// Sets success false, the message "操作员已取消" and, when empty, the error. No-op otherwise.
void markIfCancelled(StepResult& result);

// One step of `phase` by its ID (compared byte for byte). Never fails as a call; a found step of
// a cancelled call is marked as cancelled.
StepResult runStep(const Phase& phase, const IPChangeConfig& cfg, std::string_view id);

// The IDs of the phase's steps in list order (the list is built once, only for its IDs).
std::vector<std::string> stepIds(const Phase& phase, const IPChangeConfig& cfg);

// The run-all course: `one` for every ID in list order, each with a fresh copy of the record.
// A failed step does not stop the run.
std::vector<StepResult> runAll(const std::vector<std::string>& ids, const IPChangeConfig& cfg,
                               const std::function<StepResult(IPChangeConfig, std::string)>& one);

// What the sub-steps of a group step (the configuration groups, the database group) came to: a
// report entry per sub-step, the counts, and the first error.
struct GroupTally {
  std::string report;
  int successes = 0;
  int failures = 0;
  std::optional<Error> firstError;

  void passed(std::string_view entry);
  // A failure without an error (a statement that could not be built) leaves the first error.
  void failed(std::string_view entry, const std::optional<Error>& error);
  // Once the operator has cancelled the call, nothing more of the group is sent: each sub-step
  // left is reported as not run and counted as failed, and this answers true.
  bool notRunOnceCancelled(std::string_view id);
  // Completes `result` with `message` and the report: a success only when no sub-step failed.
  // Logs "ID 全部成功: <allDone>" or "ID 部分失败: 成功 n, 失败 m". A cancelled call's group is
  // marked as cancelled.
  void complete(StepResult& result, const PhaseLog& log, std::string_view groupId,
                std::string_view message, std::string_view allDone);
};

// A result for an ID the phase does not have: empty name, server and command, completed as
// (false, "步骤不存在", empty output, `error`).
StepResult missingStep(std::string_view id, const std::optional<Error>& error = std::nullopt);

}  // namespace tesk::ipchange
