#include "ipchange/step_course.h"

#include <fmt/format.h>

#include "core/cancel.h"

namespace tesk::ipchange {

void PhaseLog::line(std::string_view text) const {
  TESK_LOG("{} {}", tag_, text);
}

Result<std::string> sendCommand(ssh::Executor& exec, const CourseStep& step,
                                const std::string& command) {
  auto out = exec.ExecuteWith(command, ssh::CommandOptions::WithInput(step.input));
  if (!out && !step.secret.empty()) {
    return fail(maskPassword(out.error().text(), step.secret), out.error().kind());
  }
  return out;
}

Ran runCommand(ssh::Executor& exec, const CourseStep& step, const PhaseLog& log,
               bool bestEffort) {
  auto out = sendCommand(exec, step, step.command);
  if (!out) {
    if (bestEffort) {
      log("执行完成（有错误但继续）: {}, 输出: {}", out.error().text(), "");
    } else {
      log("执行失败: {}, 输出: {}", out.error().text(), "");
    }
    return Ran{false, std::string(), out.error(), {}};
  }
  log("执行成功: {}", step.id);
  return Ran{true, std::move(*out), std::nullopt, {}};
}

StepResult missingStep(std::string_view id, const std::optional<Error>& error) {
  StepResult r = StepResult::begin(std::string(id));
  r.Complete(false, "步骤不存在", std::string(), error);
  return r;
}

void markIfCancelled(StepResult& result) {
  if (!cancelRequested()) return;
  result.success = false;
  result.message = "操作员已取消";
  if (result.error.empty()) result.error = kCancelledText;
}

namespace {

// `found` tells whether the phase has the step.
StepResult runStepOnce(const Phase& phase, const IPChangeConfig& cfg, std::string_view id,
                       bool& found) {
  const PhaseLog log(phase.tag);
  log("开始执行步骤: {}", id);

  const std::vector<CourseStep> steps = phase.steps(cfg);
  const CourseStep* step = nullptr;
  for (const auto& s : steps) {
    if (s.id == id) {
      step = &s;
      break;
    }
  }
  if (step == nullptr) {
    log("步骤不存在: {}", id);
    std::optional<Error> err;
    if (phase.errorForMissingStep) {
      err = Error(fmt::format("invalid step ID: {}", id), ErrorKind::InvalidInput);
    }
    return missingStep(id, err);
  }
  found = true;

  if (step->heading.empty()) {
    log("{} - {} (服务器: {})", step->id, step->name, step->server);
  } else {
    log.line(step->heading);
  }
  StepResult result = StepResult::begin(step->id, step->name, step->server);

  if (phase.withoutServer && phase.withoutServer(*step, result, log)) return result;

  auto storeCommand = [&] {
    if (step->shown.empty()) return;
    for (const auto& note : step->notes) log.line(note);
    result.command = step->shown;
    log("{}: {}", phase.commandLabel, step->shown);
  };

  if (phase.storeCommandBeforeConnect) storeCommand();
  if (step->rejected) {
    if (step->rejectedLine.empty()) {
      log("执行失败: {}, 输出: {}", step->rejected->text(), "");
    } else {
      log.line(step->rejectedLine);
    }
    std::string_view message = step->rejectedMessage.empty()
                                   ? phase.failureMessage
                                   : std::string_view(step->rejectedMessage);
    result.Complete(false, message, std::string(), step->rejected);
    return result;
  }

  auto exec = phase.factory(serverConfigFor(cfg, step->server));
  if (!exec) {
    log("SSH 连接失败: {}", exec.error().text());
    result.Complete(false, "SSH 连接失败", std::string(), exec.error());
    return result;
  }
  if (!phase.storeCommandBeforeConnect) storeCommand();

  Ran ran = phase.run ? phase.run(**exec, *step, log)
                      : runCommand(**exec, *step, log, phase.bestEffort);
  if (ran.error && !step->secret.empty()) {
    ran.error = Error(maskPassword(ran.error->text(), step->secret), ran.error->kind());
  }
  if (ran.ok) {
    result.Complete(true, phase.successMessage, std::move(ran.output));
  } else if (phase.bestEffort) {
    result.Complete(true, phase.successMessage, std::move(ran.output), ran.error);
  } else {
    std::string_view message =
        ran.failureMessage.empty() ? phase.failureMessage : std::string_view(ran.failureMessage);
    result.Complete(false, message, std::move(ran.output), ran.error);
  }
  if (phase.afterComplete) phase.afterComplete(*step, result, log);
  (void)(*exec)->Close();  // the result is complete; a failed close changes nothing for it
  return result;
}

}  // namespace

StepResult runStep(const Phase& phase, const IPChangeConfig& cfg, std::string_view id) {
  bool found = false;
  StepResult result = runStepOnce(phase, cfg, id, found);
  if (found) markIfCancelled(result);
  return result;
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

void GroupTally::complete(StepResult& result, const PhaseLog& log, std::string_view groupId,
                          std::string_view message, std::string_view allDone) {
  if (failures == 0) {
    log("{} 全部成功: {}", groupId, allDone);
    result.Complete(true, message, std::move(report));
  } else {
    log("{} 部分失败: 成功 {}, 失败 {}", groupId, successes, failures);
    result.Complete(false, message, std::move(report), firstError);
  }
  markIfCancelled(result);
}

std::vector<std::string> stepIds(const Phase& phase, const IPChangeConfig& cfg) {
  std::vector<std::string> ids;
  for (const auto& s : phase.steps(cfg)) ids.push_back(s.id);
  return ids;
}

std::vector<StepResult> runAll(const std::vector<std::string>& ids, const IPChangeConfig& cfg,
                               const std::function<StepResult(IPChangeConfig, std::string)>& one) {
  std::vector<StepResult> results;
  results.reserve(ids.size());
  for (const auto& id : ids) results.push_back(one(cfg, id));
  return results;
}

}  // namespace tesk::ipchange
