#include "ipchange/restart.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/cancel.h"
#include "core/rules.h"
#include "ipchange/servers.h"
#include "workflow/step_course.h"
#ifdef TESK_TEST_PAUSES
#include <charconv>

#include "platform/files.h"
#endif

namespace tesk::ipchange {
namespace {

using workflow::CourseStep;
using workflow::Found;
using workflow::Phase;
using workflow::PhaseLog;
using workflow::Ran;
using workflow::StepRow;

constexpr std::string_view kTag = "[重启服务]";

// A non-empty path is also what marks a step as a background one: both restartCommand and the
// introduce hook test it. Another background step needs its id here.
std::string_view backgroundLog(std::string_view id) {
  if (id == "5.7") return "/tmp/sbc_restart.log";
  if (id == "5.8") return "/tmp/proxy_restart.log";
  return {};
}

// The step's row, or none: looking a step up forms no command.
std::optional<StepRow> rowOf(std::string_view id) {
  for (auto& s : GetRestartSteps()) {
    if (s.id == id) return std::move(s);
  }
  return std::nullopt;
}

// An unknown id counts as no pause.
int waitOf(std::string_view id) {
  const auto row = rowOf(id);
  return row ? row->waitSec : 0;
}

// An empty piece is blank too, as is the lone "\r" left when CRLF output is split at "\n".
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

std::vector<StepRow> GetRestartSteps() {
  const auto row = [](const char* id, const char* name, const char* server, const char* key,
                      int waitSec, const char* command) {
    return StepRow{.id = id,
                   .name = name,
                   .server = server,
                   .key = key,
                   .waitSec = waitSec,
                   .command = command};
  };
  return {
      row("5.1", "重启 SBC Cluster 服务", "SBC", "restartSBCCluster", 5,
          "/etc/init.d/clusterservice restart"),
      row("5.2", "重启 Proxy Cluster 服务", "Proxy", "restartProxyCluster", 5,
          "/etc/init.d/clusterservice restart"),
      row("5.3", "重启 DM Server", "CM", "restartDMServer", 10, "/etc/init.d/dm_server restart"),
      row("5.4", "重启 Java（SBC）", "SBC", "restartJavaSBC", 10, "/home/env/java/start_java.sh"),
      row("5.5", "重启 Java（Hub）", "Hub", "restartJavaHub", 10, "/home/env/java/start_java.sh"),
      row("5.6", "等待 ZKR 启动", "", "waitZKRStartup", 60, "sleep 60"),
      row("5.7", "重启 SBC Cluster", "SBC", "restartSBCCluster", 10,
          "/home/env/stop_cluster.sh && /home/env/start_cluster.sh"),
      row("5.8", "重启 Proxy Cluster", "Proxy", "restartProxyCluster", 10,
          "/home/env/stop_cluster.sh && /home/env/start_cluster.sh"),
  };
}

std::vector<workflow::ListedStep> restartStepList() {
  // Two restarts in the background one after the other start together.
  auto out = workflow::listed(GetRestartSteps());
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (!backgroundLog(out[i].id).empty() && !backgroundLog(out[i + 1].id).empty() &&
        (i == 0 || out[i - 1].runsWith != out[i].id)) {
      out[i].runsWith = out[i + 1].id;
    }
  }
  return out;
}

#ifdef TESK_TEST_PAUSES
namespace {

// Only a build configured with TESK_TEST_PAUSES has this: the crash sweep runs the whole change
// dozens of times, and with every pause at most TESK_TEST_PAUSE_SECONDS it takes minutes instead
// of hours. The release program has no such switch, so its pauses are always the procedure's.
std::chrono::seconds testPause(std::chrono::seconds s) {
  const std::string text = environmentText("TESK_TEST_PAUSE_SECONDS");
  int cap = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cap);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || cap < 0) return s;
  return std::min(s, std::chrono::seconds(cap));
}

}  // namespace
#endif

void sleepFor(std::chrono::seconds s) {
#ifdef TESK_TEST_PAUSES
  s = testPause(s);
#endif
  // In short slices, so a call the operator cancelled does not sit out its pause.
  const auto until = std::chrono::steady_clock::now() + s;
  while (!cancelRequested()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

// A background restart holds a lock of root's own while it runs: the marker a later run of the
// step (a resume after the program was killed in the pause) looks for, so two never run at once.
std::string restartLock(std::string_view id) {
  return fmt::format("/var/run/tesk-ipchange/restart-{}.lock", id);
}

std::string restartCommand(const StepRow& step) {
  const std::string_view logFile = backgroundLog(step.id);
  if (!logFile.empty()) {
    // The log of a run before is kept beside the new one, under its time; the lock is taken
    // without waiting, so a second start while one runs ends at once instead of overlapping it,
    // and held by flock itself (-o), not handed to the services the script starts, which would
    // hold it for as long as they run.
    return fmt::format(
        "sudo -i bash -c 'mkdir -p -m 0700 /var/run/tesk-ipchange && {{ [ ! -e {0} ] || mv -f {0} "
        "{0}.$(date +%Y%m%d%H%M%S); }} && nohup flock -n -o {1} bash -c \"{2}\" > {0} 2>&1 &'",
        logFile, restartLock(step.id), step.command);
  }
  return "sudo " + step.command;
}

void echoOutput(std::string_view id, std::string_view output) {
  const PhaseLog log(kTag);
  if (output.empty()) {
    log.line("⚠️ 命令无输出");
    return;
  }
  log("===== SSH 输出开始 (步骤 {}) =====", id);
  size_t number = 0;
  size_t start = 0;
  while (true) {
    const size_t end = output.find('\n', start);
    const std::string_view piece =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Blank lines are counted but not logged, so numbers match the lines of the raw output:
    // "a\n\nb\n" logs 1 and 3, and the empty piece after the last newline is dropped.
    ++number;
    if (!blank(piece)) log("[输出-{}] {}", number, piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  log("===== SSH 输出结束 (步骤 {}) =====", id);
}

// A background restart started before (by a run of the program that was killed in its pause)
// may still be stopping and starting the cluster: it is waited for, a few minutes at most, and a
// new one is not started while it runs. Nothing when the step may start.
static std::optional<Error> waitForEarlierRun(ssh::Executor& exec, std::string_view id,
                                              const Sleeper& sleep, const PhaseLog& log) {
  constexpr int kChecks = 60;  // every 5 s: five minutes
  const std::string probe = fmt::format(
      "sudo sh -c 'test ! -e {0} || flock -n {0} true || echo running'", restartLock(id));
  for (int check = 0; check < kChecks && !cancelRequested(); ++check) {
    auto out = exec.Execute(probe);
    if (!out) return out.error();
    if (trimSpace(*out) != "running") return std::nullopt;
    if (check == 0) log("{} 的上一次后台执行仍在运行，等待其结束 (锁: {})", id, restartLock(id));
    sleep(std::chrono::seconds(5));
  }
  return Error(fmt::format("the restart of {} started before is still running (it holds {}): it "
                           "was not started again; look at the server and its log",
                           id, restartLock(id)),
               ErrorKind::CommandFailed);
}

StepResult ExecuteRestartStep(const IPChangeConfig& cfg, std::string_view id,
                              const ssh::ExecutorFactory& factory, const Sleeper& sleep) {
  Phase p;
  p.tag = kTag;
  p.servers = serversOf(cfg);
  p.successMessage = Message::of("restartFinished");
  p.failureMessage = Message::of("restartFinished");
  p.bestEffort = true;
  p.storeCommandBeforeConnect = true;
  p.factory = factory;
  p.find = [](std::string_view id) -> Found {
    auto row = rowOf(id);
    if (!row) return std::unexpected(std::nullopt);
    CourseStep c;
    c.command = restartCommand(*row);
    c.shown = c.command;
    c.id = std::move(row->id);
    c.name = std::move(row->name);
    c.server = std::move(row->server);
    return c;
  };
  // A background restart says where its output goes before its command is shown.
  p.introduce = [](const CourseStep& step, const PhaseLog& log) {
    logHeading(step, log);
    if (const auto logFile = backgroundLog(step.id); !logFile.empty()) {
      log("使用 root 环境后台执行并记录日志到 {}: {}", logFile, step.command);
    }
  };
  // The step without a server is the wait: it contacts nothing and completes by itself.
  p.withoutServer = [&sleep](const CourseStep& step, StepResult& result, const PhaseLog& log) {
    if (!step.server.empty()) return false;
    const auto row = rowOf(step.id);
    log("{} {} 秒", row->name, row->waitSec);
    sleep(std::chrono::seconds(row->waitSec));
    result.command = row->command;
    result.Complete(true, Message::of("waitFinished"), std::string());
    log("等待完成: {}", step.id);
    return true;
  };
  p.run = [&sleep](ssh::Executor& exec, const CourseStep& step, const PhaseLog& log) {
    if (!backgroundLog(step.id).empty()) {
      if (auto busy = waitForEarlierRun(exec, step.id, sleep, log)) {
        log("⚠️ 执行完成（有错误但继续）: {}", busy->text());
        return Ran{false, std::string(), *busy, {}, {}};
      }
    }
    log.line("⏳ 正在执行命令，等待远程服务器响应...");
    auto out = exec.Execute(step.command);
    const std::string output = out ? *out : std::string();
    echoOutput(step.id, output);
    if (!out) {
      log("⚠️ 执行完成（有错误但继续）: {}", out.error().text());
      log("错误详情: {}", out.error().text());
      return Ran{false, output, out.error(), {}, {}};
    }
    log("✅ 执行成功: {}", step.id);
    return Ran{true, output, std::nullopt, {}, {}};
  };
  // The pause comes after the result is complete, so the step's duration leaves it out; the
  // connection stays open meanwhile.
  p.afterComplete = [&sleep](const CourseStep& step, const StepResult&, const PhaseLog&) {
    if (const int wait = waitOf(step.id); wait > 0) sleep(std::chrono::seconds(wait));
  };
  return workflow::runStep(p, id);
}

std::vector<StepResult> RestartAllServices(const IPChangeConfig& cfg,
                                           const ssh::ExecutorFactory& factory,
                                           const Sleeper& sleep) {
  std::vector<std::string> ids;
  for (const auto& s : GetRestartSteps()) ids.push_back(s.id);
  return workflow::runAll(ids, cfg, [&](IPChangeConfig copy, std::string id) {
    return ExecuteRestartStep(copy, id, factory, sleep);
  });
}

}  // namespace tesk::ipchange
