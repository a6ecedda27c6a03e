/*
 * Runs one step on one server and turns the outcome into a StepResult. runStep looks the step up,
 * runFound logs it, connects, runs the command and completes the result, and the cancel mark comes
 * last so that it overrides the rest. runMembers runs several steps side by side and GroupTally
 * sums up a group's entries. A thread-local pointer carries the watch that is told of recorded
 * commands, so code that starts threads has to hand it over, as runMembers does.
 */
#include "ipchange/step_course.h"

#include <utility>

#include <fmt/format.h>

#include "core/cancel.h"
#include "core/side_by_side.h"
#include "ipchange/masking.h"
#include "ipchange/servers.h"

namespace tesk::ipchange {

void PhaseLog::line(std::string_view text) const { TESK_LOG("{} {}", tag_, text); }

// Each command sent for a step gets the step's input again. On failure the secret is masked in the
// text, while the error's kind is passed on unchanged.
Result<std::string> sendCommand(ssh::Executor& exec, const CourseStep& step,
                                const std::string& command) {
  auto out = exec.ExecuteWith(command, ssh::CommandOptions::WithInput(step.input));
  if (!out && !step.secret.empty()) {
    return fail(maskPassword(out.error().text(), step.secret), out.error().kind());
  }
  return out;
}

// A failure returns `ok` false even for best effort, where the flag changes the log's wording
// alone; runFound turns it into a completed step with a warning.
Ran runCommand(ssh::Executor& exec, const CourseStep& step, const PhaseLog& log, bool bestEffort) {
  auto out = sendCommand(exec, step, step.command);
  if (!out) {
    if (bestEffort) {
      log("执行完成（有错误但继续）: {}, 输出: {}", out.error().text(), "");
    } else {
      log("执行失败: {}, 输出: {}", out.error().text(), "");
    }
    return Ran{false, std::string(), out.error(), {}, {}};
  }
  log("执行成功: {}", step.id);
  return Ran{true, std::move(*out), std::nullopt, {}, {}};
}

void logHeading(const CourseStep& step, const PhaseLog& log) {
  log("{} - {} (服务器: {})", step.id, step.name, step.server);
}

StepResult missingStep(std::string_view id, const std::optional<Error>& error) {
  StepResult r = StepResult::begin(std::string(id));
  r.Complete(false, Message::of("noSuchStep"), std::string(), error);
  return r;
}

// Overrides a success too, but keeps an error that is already there, so the cause stays readable.
void markIfCancelled(StepResult& result) {
  if (!cancelRequested()) return;
  result.success = false;
  result.cancelled = true;
  const Message cancelled = Message::of("cancelledByOperator");
  result.message = messageText(cancelled);
  result.messageParts = {cancelled};
  if (result.error.empty()) result.error = kCancelledText;
}

StepConnection::~StepConnection() {
  if (exec_) (void)exec_->Close();  // the step is complete; a failed close changes nothing for it
}

Result<ssh::Executor*> StepConnection::open(std::string_view server) {
  const ssh::ServerConfig& record = serverConfigFor(cfg_, server);
  if (exec_) {
    // Servers are compared by the address of their record, not by name: `CM` and an empty name
    // both lead to the CM's record and share the connection.
    if (&record != server_) {
      return fail(fmt::format("a connection opened for another server cannot serve the {}", server),
                  ErrorKind::InvalidInput);
    }
    return exec_.get();
  }
  auto exec = factory_(record);
  if (!exec) return fail(exec.error());
  exec_ = std::move(*exec);
  server_ = &record;
  return exec_.get();
}

namespace {
// A plain pointer to the watch the innermost ScopedCommandWatch owns, so that nothing is left to
// destroy when the thread ends.
thread_local const CommandWatch* currentWatch = nullptr;
}  // namespace

// Points the thread's watch at this object's own member and remembers the one before, so scopes
// nest. The destructor must run on the same thread and in reverse order, or a pointer to a dead
// watch could stay current.
ScopedCommandWatch::ScopedCommandWatch(CommandWatch watch)
    : watch_(std::move(watch)), previous_(std::exchange(currentWatch, &watch_)) {}

ScopedCommandWatch::~ScopedCommandWatch() { currentWatch = previous_; }

StepOutcome runFound(const Phase& phase, const CourseStep& step, const PhaseLog& log,
                     StepConnection& connection) {
  if (phase.introduce) {
    phase.introduce(step, log);
  } else {
    logHeading(step, log);
  }
  StepOutcome out;
  out.result = StepResult::begin(step.id, step.name, step.server);
  StepResult& result = out.result;

  // True means the step was finished without a server; no connection is opened and `afterComplete`
  // is not called.
  if (phase.withoutServer && phase.withoutServer(step, result, log)) {
    out.end = StepEnd::Here;
    return out;
  }

  auto storeCommand = [&] {
    if (step.shown.empty()) return;
    result.command = step.shown;
    log("{}: {}", phase.commandLabel, step.shown);
    if (currentWatch && *currentWatch) (*currentWatch)(step.id, step.shown);
  };

  // Decides whether a refused or unconnected step still shows its command: recorded here it does,
  // recorded after the connection it does not.
  if (phase.storeCommandBeforeConnect) storeCommand();
  if (step.rejected) {
    if (phase.refuse) {
      phase.refuse(step, result, log);
    } else {
      log("执行失败: {}, 输出: {}", step.rejected->text(), "");
      result.Complete(false, phase.failureMessage, std::string(), step.rejected);
    }
    out.end = StepEnd::Refused;
    out.error = step.rejected;
    return out;
  }

  auto exec = connection.open(step.server);
  if (!exec) {
    log("{}", messageText(Message::of("sshFailedWith", {{"detail", exec.error().text()}})));
    result.Complete(false, Message::of("sshFailed"), std::string(), exec.error());
    out.end = StepEnd::NotConnected;
    out.error = exec.error();
    return out;
  }
  if (!phase.storeCommandBeforeConnect) storeCommand();

  out.end = StepEnd::Ran;
  Ran ran =
      phase.run ? phase.run(**exec, step, log) : runCommand(**exec, step, log, phase.bestEffort);
  // The command as shown says that its sudo was given the password, which it never shows.
  if (!result.command.empty() && (*exec)->GivesSudoPassword() &&
      step.command.find("sudo") != std::string::npos) {
    result.command += ssh::kSudoPasswordNote;
    log("{}: {}", phase.commandLabel, result.command);
  }
  out.error = ran.error;
  // Whatever the run did with the secret, the result never carries it.
  if (ran.error && !step.secret.empty()) {
    ran.error = Error(maskPassword(ran.error->text(), step.secret), ran.error->kind());
  }
  if (ran.ok) {
    result.Complete(true, phase.successMessage, std::move(ran.output));
    result.copies = std::move(ran.copies);
  } else if (phase.bestEffort) {
    // Best effort completes as a success, with the error kept and `warning` set to tell it from a
    // run without errors.
    result.Complete(true, phase.successMessage, std::move(ran.output), ran.error);
    result.warning = true;
  } else {
    const KeyedText& message =
        ran.failureMessage.empty() ? phase.failureMessage : ran.failureMessage;
    result.Complete(false, message, std::move(ran.output), ran.error);
  }
  if (phase.afterComplete) phase.afterComplete(step, result, log);
  return out;
}

StepResult runStep(const Phase& phase, const IPChangeConfig& cfg, std::string_view id) {
  const PhaseLog log(phase.tag);
  log("开始执行步骤: {}", id);
  Found step = phase.find(cfg, id);
  if (!step) {
    log("步骤不存在: {}", id);
    return missingStep(id, step.error());
  }
  StepResult result;
  {
    StepConnection connection(phase.factory, cfg);
    result = std::move(runFound(phase, *step, log, connection).result);
  }  // closed here, after the phase's afterComplete and before the cancel mark
  markIfCancelled(result);
  return result;
}

std::vector<std::optional<StepOutcome>> runMembers(
    std::size_t n, std::size_t limit,
    const std::function<bool(std::size_t, std::size_t)>& sameThing,
    const std::function<StepOutcome(std::size_t)>& run) {
  // A member's lane is the first member that touches the same thing (itself, when none before).
  std::vector<std::size_t> lanes;
  for (std::size_t i = 0; i < n; ++i) {
    // With members 0 and 2 on the same thing, four members get lanes 0, 1, 0, 3. `sameThing` has
    // to be transitive: if 0 matches 1 and 1 matches 2, but 0 does not match 2, the lanes are 0,
    // 0, 1 and members 1 and 2 end up apart.
    std::size_t lane = 0;
    while (lane < i && !sameThing(lane, i)) ++lane;
    lanes.push_back(lane);
  }
  std::vector<std::optional<StepOutcome>> outcomes(n);
  // The members run on threads of their own: the caller's watch goes with them, so that the
  // record of the change keeps every command a member sends (the watch is told from several
  // threads at once).
  const CommandWatch* const watch = currentWatch;
  runSideBySide(
      n, limit,
      [&](std::size_t i) {
        const CommandWatch* const outer = std::exchange(currentWatch, watch);
        // A member reached after a cancel is not run and its outcome stays empty, which callers
        // must expect. Each member writes its own slot, so the vector needs no lock.
        if (!cancelRequested()) outcomes[i] = run(i);
        currentWatch = outer;
      },
      lanes);
  return outcomes;
}

void GroupTally::passed(std::string_view entry) {
  report += entry;
  ++successes;
}

// Counts the member as a failure but leaves `firstError` alone; when no other error is set,
// markIfCancelled supplies the cancel's text in `complete`.
bool GroupTally::notRunOnceCancelled(std::string_view id) {
  if (!cancelRequested()) return false;
  report += fmt::format("[{}] 未执行: {}\n", id, kCancelledText);
  ++failures;
  return true;
}

void GroupTally::failed(std::string_view entry, const std::optional<Error>& error) {
  report += entry;
  ++failures;
  if (!firstError && error) firstError = error;
}

// Moves the report out, so a tally can be completed once. A group with no entries has no failures
// and counts as a success.
void GroupTally::complete(StepResult& result, const PhaseLog& log, std::string_view groupId,
                          const KeyedText& message, std::string_view allDone) {
  if (failures == 0) {
    log("{} 全部成功: {}", groupId, allDone);
    result.Complete(true, message, std::move(report));
  } else {
    log("{} 部分失败: 成功 {}, 失败 {}", groupId, successes, failures);
    result.Complete(false, message, std::move(report), firstError);
  }
  markIfCancelled(result);
}

// Runs in the order of `ids` and goes on after a failure; results match `ids` by position, one for
// each.
std::vector<StepResult> runAll(const std::vector<std::string>& ids, const IPChangeConfig& cfg,
                               const std::function<StepResult(IPChangeConfig, std::string)>& one) {
  std::vector<StepResult> results;
  results.reserve(ids.size());
  for (const auto& id : ids) results.push_back(one(cfg, id));
  return results;
}

}  // namespace tesk::ipchange
