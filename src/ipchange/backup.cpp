#include "ipchange/backup.h"

#include <utility>

#include <fmt/format.h>

#include "core/platform.h"
#include "core/rules.h"
#include "ipchange/step_course.h"
#include "ipchange/version.h"

namespace tesk::ipchange {
namespace {

constexpr std::string_view kTables =
    "vl_dm cluster cluster_server_node cluster_domain_setting server_info";

BackupStep plain(const char* id, const char* name, const char* server, std::string command) {
  BackupStep s{id, name, server, command, {}, false, command, {}};
  return s;
}

// The dump is sent as it stands (it carries its own "sudo"); in the container layout it is
// written inside the container and copied out to the same path on the CM. The password reaches
// the dump tool on its standard input, as an option file, never on the command line.
BackupStep databaseStep(const IPChangeConfig& cfg, const std::string& ts) {
  const bool container = IsDockerDeployment(cfg.cmVersion);
  const std::string_view tmpl =
      container ? "sudo docker exec -i mysql mysqldump --defaults-extra-file=/dev/stdin -u root "
                  "--result-file=/tmp/backdb_{}.sql {}"
                : "sudo /vldata/server/cmenv/mysql/bin/mysqldump --defaults-extra-file=/dev/stdin "
                  "-u root --result-file=/tmp/backdb_{}.sql {}";
  BackupStep s;
  s.id = "1.8";
  s.name = "备份 CM 数据库";
  s.server = "CM";
  s.command = fmt::format(fmt::runtime(tmpl), ts, kTables);
  s.shownCommand = s.command;
  s.input = mysqlOptionFile(cfg.mysqlPassword);
  if (container)
    s.copyCmd = fmt::format("sudo docker cp mysql:/tmp/backdb_{0}.sql /tmp/backdb_{0}.sql", ts);
  s.noSudo = true;
  return s;
}

std::vector<CourseStep> courseSteps(const IPChangeConfig& cfg) {
  std::vector<CourseStep> out;
  for (auto& b : GetBackupSteps(cfg)) {
    CourseStep c;
    c.id = std::move(b.id);
    c.name = std::move(b.name);
    c.server = std::move(b.server);
    const std::string_view prefix = b.noSudo ? "" : "sudo ";
    c.command = fmt::format("{}{}", prefix, b.command);
    c.shown = fmt::format("{}{}", prefix, b.shownCommand);
    c.followUp = std::move(b.copyCmd);
    c.input = std::move(b.input);
    c.secret = cfg.mysqlPassword;
    out.push_back(std::move(c));
  }
  return out;
}

// The backup's own run: after the first command, the copy out of the container (sent unchanged,
// on the same executor); the outputs are joined by a line break.
Ran runBackup(ssh::Executor& exec, const CourseStep& step, const PhaseLog& log) {
  auto out = sendCommand(exec, step, step.command);
  if (!out) {
    log("执行失败: {}, 输出: {}", out.error().text(), "");
    return Ran{false, std::string(), out.error(), {}};
  }
  std::string output = std::move(*out);
  if (!step.followUp.empty()) {
    log("执行 docker cp: {}", step.followUp);
    auto copied = exec.Execute(step.followUp);
    if (!copied) copied = fail(maskPassword(copied.error().text(), step.secret), copied.error().kind());
    if (!copied) {
      log("docker cp 失败: {}, 输出: {}", copied.error().text(), "");
      return Ran{false, std::string(), copied.error(), "docker cp 失败"};
    }
    output += "\n" + *copied;
  }
  log("执行成功: {}", step.id);
  return Ran{true, std::move(output), std::nullopt, {}};
}

Phase backupPhase(const ssh::ExecutorFactory& factory) {
  Phase p;
  p.tag = "[备份]";
  p.successMessage = "备份成功";
  p.failureMessage = "备份失败";
  p.errorForMissingStep = true;
  p.storeCommandBeforeConnect = false;
  p.steps = courseSteps;
  p.run = runBackup;
  p.factory = factory;
  return p;
}

}  // namespace

std::string backupTimestamp(std::chrono::system_clock::time_point t) {
  const LocalTime lt = toLocalTime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", lt.year, lt.month, lt.day, lt.hour,
                     lt.minute, lt.second);
}

std::vector<BackupStep> GetBackupSteps(const IPChangeConfig& cfg,
                                       std::chrono::system_clock::time_point now) {
  const std::string ts = backupTimestamp(now);
  return {
      plain("1.1", "备份 Cluster 配置", "CM",
            fmt::format("bash -c 'mkdir -p /tmp/clusters_{0} && cp -rf /home/clusters/* "
                        "/tmp/clusters_{0}/'",
                        ts)),
      plain("1.2", "备份 CM config.ini", "CM",
            fmt::format("cp -rf /home/env/config.ini /tmp/cm_config_{}.ini", ts)),
      plain("1.3", "备份 SBC config.ini", "SBC",
            fmt::format("cp -rf /home/env/config.ini /tmp/sbc_config_{}.ini", ts)),
      plain("1.4", "备份 Proxy config.ini", "Proxy",
            fmt::format("cp -rf /home/env/config.ini /tmp/proxy_config_{}.ini", ts)),
      plain("1.5", "备份系统变量", "CM",
            fmt::format("cp -rf /etc/profile /tmp/profile_{}.bak", ts)),
      plain("1.6", "备份 Nginx 配置", "CM",
            fmt::format("cp -rf /vldata/server/cmenv/nginx/conf/vhosts/dm.conf /tmp/dm.conf_{}.bak",
                        ts)),
      plain(
          "1.7", "备份 RocketMQ 配置", "CM",
          fmt::format(
              "cp -rf /vldata/server/cmenv/rocketmq/conf/broker.conf /tmp/broker.conf_{}.bak", ts)),
      databaseStep(cfg, ts),
  };
}

StepResult ExecuteBackupStep(const IPChangeConfig& cfg, std::string_view id,
                             const ssh::ExecutorFactory& factory) {
  return runStep(backupPhase(factory), cfg, id);
}

std::vector<StepResult> ExecuteAllBackups(const IPChangeConfig& cfg,
                                          const ssh::ExecutorFactory& factory) {
  return runAll(
      stepIds(backupPhase(factory), cfg), cfg,
      [&factory](IPChangeConfig c, std::string id) { return ExecuteBackupStep(c, id, factory); });
}

}  // namespace tesk::ipchange
