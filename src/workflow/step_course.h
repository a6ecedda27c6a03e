// The one course every numbered step of a change follows, run alone or as a member of a group
// step: find the step, log its heading, store and log its command, refuse it when a value
// failed its rule, send it (its input on standard input, its secret masked out of every error),
// complete its result. A phase describes itself with a `Phase`: its texts as values, a lookup
// that forms the command of the one step asked for, where a step's server name leads, and
// closures where it departs from the course. The course knows no change: the phase hands it the
// server records and the masking of its secret. `runStep` runs one step over a connection of its
// own; a group step runs each member through `runFound` over the `StepConnection` it chooses.
// Nothing is kept between calls, so any number may run at once on different threads.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "core/log.h"
#include "core/messages.h"
#include "ssh/executor.h"
#include "ssh/server_config.h"
#include "workflow/step_result.h"
#include "workflow/step_row.h"

namespace tesk::workflow {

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

// The server record a step's server name stands for, or why it stands for none. The record
// stays the caller's, and the same name gives the same record for as long as the course runs.
using ServerResolver = std::function<Result<const ssh::ServerConfig*>(std::string_view server)>;

// `text` with a secret hidden in every form a command or its input gives it.
using SecretMask = std::function<std::string(std::string_view text)>;

// A step as the course runs it: found in its phase's table, its command formed.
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
  // is connected or sent. A rejection whose error text is empty leaves the result's `error`
  // empty.
  std::optional<Error> rejected;
  // Written to the command's standard input (the option file that carries the database
  // password, for instance).
  std::string input;
  // Set when the command or its input carries a password: masks it out of every error text the
  // course logs or returns, since a client may quote its options or command line in an error.
  SecretMask hide;
};

// The row as the course runs it as it stands: its command sent after "sudo " unless the row's
// `noSudo` (and shown so), its input as the row gives it.
CourseStep plainStep(const StepRow& row);

// What looking a step up gives: the step, its command formed; or, for an ID the phase does not
// have, the error (if any) that its missing-step result carries.
using Found = std::expected<CourseStep, std::optional<Error>>;

// What running a step's command (or commands) gave.
struct Ran {
  bool ok = false;
  std::string output;
  std::optional<Error> error;
  // The result's message on failure when it is not the phase's failure message.
  KeyedText failureMessage;
  // The copies the command made, once they are known to be whole.
  std::vector<BackupCopy> copies;
  // How a group's report words a failure after "[ID] ", where the phase words it itself (a
  // statement the server refused reads "SQL 错误: output"); empty: "失败: error\n输出: output".
  std::string reportEntry = {};
};

struct Phase {
  std::string_view tag;
  KeyedText successMessage;
  KeyedText failureMessage;
  // Stored (and logged) before connecting, so a failed connection still shows the command; a
  // phase may instead store it once the connection is open.
  bool storeCommandBeforeConnect = true;
  // Best effort: a command that fails still completes its step as a success with the success
  // message, so the console goes on; its error is kept in the result's `error` for the operator.
  bool bestEffort = false;
  // The label of the command's log line.
  std::string_view commandLabel = "执行命令";

  // Looks the step up in the phase's table and forms that one step's command; no other step's
  // command is formed.
  std::function<Found(std::string_view id)> find;
  // Where a step's server name leads.
  ServerResolver servers;

  // Where the phase departs from the course; each may be left empty.
  // The lines logged once the step is found; empty: "ID - name (服务器: server)".
  std::function<void(const CourseStep&, const PhaseLog&)> introduce;
  // Logs a rejected step and completes its result; empty: "执行失败: error, 输出: " and the
  // phase's failure message.
  std::function<void(const CourseStep&, StepResult&, const PhaseLog&)> refuse;
  // A step that needs no server: returns true when it completed the result itself.
  std::function<bool(const CourseStep&, StepResult&, const PhaseLog&)> withoutServer;
  // Runs the command on the open executor and logs its outcome; empty: `runCommand`.
  std::function<Ran(ssh::Executor&, const CourseStep&, const PhaseLog&)> run;
  // Called after the result is completed and before the executor closes (a pause, for instance).
  std::function<void(const CourseStep&, const StepResult&, const PhaseLog&)> afterComplete;

  ssh::ExecutorFactory factory = ssh::NewExecutor;
};

// The one place a step's executor is opened and closed: opened from `factory` for the server
// the course first asks for, handed again to every later ask for that server (the members of a
// group that share one connection), closed when this goes. Used by one thread at a time.
class StepConnection {
 public:
  StepConnection(const ssh::ExecutorFactory& factory, ServerResolver servers)
      : factory_(factory), servers_(std::move(servers)) {}
  ~StepConnection();
  StepConnection(const StepConnection&) = delete;
  StepConnection& operator=(const StepConnection&) = delete;

  // The open executor for the record `server` leads to, or why it could not be opened; a failed
  // open is tried again on the next ask. Once open, an ask for a server of another record is
  // refused. The executor stays owned here.
  Result<ssh::Executor*> open(std::string_view server);

 private:
  const ssh::ExecutorFactory& factory_;
  ServerResolver servers_;
  const ssh::ServerConfig* server_ = nullptr;  // the record `exec_` was opened for
  std::unique_ptr<ssh::Executor> exec_;
};

// How a found step ended, for a group step's report.
enum class StepEnd {
  Here,          // completed without a server
  Refused,       // a value failed its rule: nothing was connected or sent
  NotConnected,  // the connection failed
  Ran,           // the phase's run sent it
};

struct StepOutcome {
  StepEnd end = StepEnd::Ran;
  // Completed; its output is the run's output.
  StepResult result;
  // The error behind a refusal or a failed connection, or the run's error as the run gave it
  // (the result's `error` is that text with the step's secret masked once more).
  std::optional<Error> error;
  // The run's own wording for a group's report (see Ran::reportEntry).
  std::string reportEntry = {};
};

// Told of each command the course is about to send on this thread, as the operator is shown it
// (secret masked), once it is stored in the result: what a record of the change keeps of a step
// that never came back. A group step tells each member's command, from the threads its members
// run on, so a watch must take calls from several threads at once.
using CommandWatch = std::function<void(std::string_view id, std::string_view shown)>;

// Installs `watch` for the course's steps on this thread until the scope ends.
class ScopedCommandWatch {
 public:
  explicit ScopedCommandWatch(CommandWatch watch);
  ~ScopedCommandWatch();
  ScopedCommandWatch(const ScopedCommandWatch&) = delete;
  ScopedCommandWatch& operator=(const ScopedCommandWatch&) = delete;

 private:
  CommandWatch watch_;
  const CommandWatch* previous_;
};

// The course of one found step over `connection`, which is asked for the step's executor once
// the course needs it. Logs no "开始执行步骤" line and does not mark a cancelled call: those
// belong to the step or group that runs it.
StepOutcome runFound(const Phase& phase, const CourseStep& step, const PhaseLog& log,
                     StepConnection& connection);

// The course's heading of a found step: "ID - name (服务器: server)".
void logHeading(const CourseStep& step, const PhaseLog& log);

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

// One step of `phase` by its ID (compared byte for byte), over a connection of its own. Never
// fails as a call; a found step of a cancelled call is marked as cancelled.
StepResult runStep(const Phase& phase, std::string_view id);

// The run-all course: `one` for every ID in list order, each with a fresh copy of the record
// the steps are formed from. A failed step does not stop the run.
template <typename Record>
std::vector<StepResult> runAll(
    const std::vector<std::string>& ids, const Record& record,
    const std::type_identity_t<std::function<StepResult(Record, std::string)>>& one) {
  std::vector<StepResult> results;
  results.reserve(ids.size());
  for (const auto& id : ids) results.push_back(one(record, id));
  return results;
}

// The members 0 .. n-1 of a group step, run through `run` side by side, at most `limit` at once.
// Members that touch the same thing (`sameThing(earlier, later)`) share a lane and run one after
// another in order. Once the call is cancelled no further member starts: its outcome stays empty,
// for GroupTally::notRunOnceCancelled. Log lines keep the members' order.
std::vector<std::optional<StepOutcome>> runMembers(
    std::size_t n, std::size_t limit,
    const std::function<bool(std::size_t, std::size_t)>& sameThing,
    const std::function<StepOutcome(std::size_t)>& run);

// What the members of a group step came to: a report entry per member, the counts, and the
// first error.
struct GroupTally {
  std::string report;
  int successes = 0;
  int failures = 0;
  std::optional<Error> firstError;

  void passed(std::string_view entry);
  // A member's entry as its outcome reads: "[ID] 成功"; "[ID] SSH 连接失败: detail"; the run's
  // own wording; a refusal without a reason as the step's message, which leaves the first
  // error; otherwise "[ID] 失败: error" and the output.
  void member(std::string_view id, const StepOutcome& out);
  // A failure without an error (a statement that could not be built) leaves the first error.
  void failed(std::string_view entry, const std::optional<Error>& error);
  // Once the operator has cancelled the call, nothing more of the group is sent: each sub-step
  // left is reported as not run and counted as failed, and this answers true.
  bool notRunOnceCancelled(std::string_view id);
  // Completes `result` with `message` and the report: a success only when no sub-step failed.
  // Logs "ID 全部成功: <allDone>" or "ID 部分失败: 成功 n, 失败 m". A cancelled call's group is
  // marked as cancelled.
  void complete(StepResult& result, const PhaseLog& log, std::string_view groupId,
                const KeyedText& message, std::string_view allDone);
};

// How a phase runs its group steps (the rows whose `members` are their sub-steps): how a member's
// command is formed and the words of the group's report.
struct GroupCourse {
  // Forms a member's command, as the phase's lookup does for a step run alone.
  std::function<CourseStep(const StepRow&)> form;
  // The most members under way at once.
  std::size_t atOnce = 1;
  // What the heading counts the members as: "执行分组步骤 ID: name (n membersAre)".
  std::string_view membersAre;
  // The result's command: "title (n titleCounts)".
  std::string title;
  std::string_view titleCounts;
  // What the log line of a group without failures counts as done: "ID 全部成功: n doneCounts".
  std::string_view doneCounts;
  // The result's message, from how many members succeeded of how many.
  std::function<KeyedText(std::size_t done, std::size_t total)> message;
  // When set, the members of one lane share one connection, and the group's own is opened
  // before any member runs and handed to this: a server out of reach fails the group once,
  // with `title` alone as its command. Empty: each member has a connection of its own, closed
  // before the next member of its lane.
  std::function<void(ssh::Executor&)> prepare;
};

// A group step: logs "开始执行步骤" and the heading, runs the row's members through the course
// over `phase` (members that rewrite the same target on the same server one after another, in
// order), and joins their outcomes into one result, marked as cancelled for a cancelled call.
StepResult runGroup(const Phase& phase, const StepRow& group, const GroupCourse& how);

// A result for an ID the phase does not have: empty name, server and command, completed as
// (false, "步骤不存在", empty output, `error`).
StepResult missingStep(std::string_view id, const std::optional<Error>& error = std::nullopt);

}  // namespace tesk::workflow
