#include "workflow/step_course.h"

#include <utility>

#include <fmt/format.h>

#include "core/cancel.h"
#include "core/side_by_side.h"

namespace tesk::workflow {

void PhaseLog::line(std::string_view text) const { TESK_LOG("{} {}", tag_, text); }

CourseStep plainStep(const StepRow& row) {
  CourseStep c;
  c.id = row.id;
  c.name = row.name;
  c.server = row.server;
  c.command = row.noSudo ? row.command : "sudo " + row.command;
  c.shown = c.command;
  c.input = row.input;
  return c;
}

Result<std::string> sendCommand(ssh::Executor& exec, const CourseStep& step,
                                const std::string& command) {
  auto out = exec.ExecuteWith(command, ssh::CommandOptions::WithInput(step.input));
  if (!out && step.hide) return fail(step.hide(out.error().text()), out.error().kind());
  return out;
}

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
  auto found = servers_(server);
  if (!found) return fail(found.error());
  const ssh::ServerConfig& record = **found;
  if (exec_) {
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
  out.reportEntry = std::move(ran.reportEntry);
  // Whatever the run did with the secret, the result never carries it.
  if (ran.error && step.hide) ran.error = Error(step.hide(ran.error->text()), ran.error->kind());
  if (ran.ok) {
    result.Complete(true, phase.successMessage, std::move(ran.output));
    result.copies = std::move(ran.copies);
  } else if (phase.bestEffort) {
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

StepResult runStep(const Phase& phase, std::string_view id) {
  const PhaseLog log(phase.tag);
  log("开始执行步骤: {}", id);
  Found step = phase.find(id);
  if (!step) {
    log("步骤不存在: {}", id);
    return missingStep(id, step.error());
  }
  StepResult result;
  {
    StepConnection connection(phase.factory, phase.servers);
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

void GroupTally::member(std::string_view id, const StepOutcome& out) {
  if (out.result.success) {
    passed(fmt::format("[{}] 成功\n", id));
  } else if (out.end == StepEnd::NotConnected) {
    failed(fmt::format("[{}] {}\n", id,
                       messageText(Message::of("sshFailedWith", {{"detail", out.error->text()}}))),
           out.error);
  } else if (!out.reportEntry.empty()) {
    failed(fmt::format("[{}] {}\n", id, out.reportEntry), out.error);
  } else if (out.end == StepEnd::Refused && (!out.error || out.error->text().empty())) {
    failed(fmt::format("[{}] {}\n", id, out.result.message), std::nullopt);
  } else {
    failed(fmt::format("[{}] 失败: {}\n输出: {}\n", id, out.error ? out.error->text() : "",
                       out.result.output),
           out.error);
  }
}

StepResult runGroup(const Phase& phase, const StepRow& group, const GroupCourse& how) {
  const PhaseLog log(phase.tag);
  log("开始执行步骤: {}", group.id);
  const std::vector<StepRow>& members = group.members;
  const std::size_t n = members.size();
  log("执行分组步骤 {}: {} ({} {})", group.id, group.name, n, how.membersAre);
  StepResult result = StepResult::begin(group.id, group.name, group.server);

  const auto sameThing = [&](std::size_t a, std::size_t b) {
    return members[a].server == members[b].server && members[a].target == members[b].target;
  };
  // A lane's connection, made when its first member asks; each lane's slot is touched only by
  // its own members, which run one after another.
  std::vector<std::unique_ptr<StepConnection>> lanes(n);
  const auto laneConnection = [&](std::size_t i) -> StepConnection& {
    std::size_t first = 0;
    while (!sameThing(first, i)) ++first;
    auto& c = lanes[first];
    if (!c) c = std::make_unique<StepConnection>(phase.factory, phase.servers);
    return *c;
  };
  if (how.prepare && n > 0) {
    auto exec = laneConnection(0).open(group.server);
    if (!exec) {
      log("{}", messageText(Message::of("sshFailedWith", {{"detail", exec.error().text()}})));
      result.command = how.title;
      result.Complete(false, Message::of("sshFailed"), std::string(), exec.error());
      markIfCancelled(result);
      return result;
    }
    how.prepare(**exec);
  }

  const auto outcomes = runMembers(n, how.atOnce, sameThing, [&](std::size_t i) {
    const CourseStep step = how.form(members[i]);
    if (how.prepare) return runFound(phase, step, log, laneConnection(i));
    StepConnection own(phase.factory, phase.servers);
    return runFound(phase, step, log, own);
  });
  GroupTally tally;
  for (std::size_t i = 0; i < n; ++i) {
    if (!outcomes[i]) {
      tally.notRunOnceCancelled(members[i].id);
      continue;
    }
    tally.member(members[i].id, *outcomes[i]);
  }

  result.command = fmt::format("{} ({} {})", how.title, n, how.titleCounts);
  tally.complete(result, log, group.id, how.message(std::size_t(tally.successes), n),
                 fmt::format("{} {}", n, how.doneCounts));
  return result;
}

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

}  // namespace tesk::workflow
