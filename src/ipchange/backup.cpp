#include "ipchange/backup.h"

#include <regex>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "core/rules.h"
#include "ipchange/masking.h"
#include "ipchange/step_course.h"
#include "ipchange/version.h"
#include "platform/clock.h"

namespace tesk::ipchange {
namespace {

constexpr std::string_view kTables =
    "vl_dm cluster cluster_server_node cluster_domain_setting server_info";

constexpr std::string_view kDumpId = "1.8";

struct Row;
using Former = BackupStep (*)(const Row&, const IPChangeConfig&, const std::string& ts);

// One row of the backup table: what a lookup and the console's list read, and how the step's
// command is formed for a time stamp. `command` is a format whose argument is the time stamp.
struct Row {
  std::string_view id;
  std::string_view name;
  std::string_view server;
  std::string_view key;
  std::string_view command;
  Former form;
};

BackupStep plain(const Row& row, const IPChangeConfig&, const std::string& ts) {
  std::string command = fmt::format(fmt::runtime(row.command), ts);
  return BackupStep{std::string(row.id),
                    std::string(row.name),
                    std::string(row.server),
                    command,
                    {},
                    false,
                    command,
                    {}};
}

// The copy of the dump out of the container to the same path on the CM: only the dump has one,
// and only in the container layout.
std::string copyOutCommand(const IPChangeConfig& cfg, std::string_view id, const std::string& ts) {
  if (id != kDumpId || !IsDockerDeployment(cfg.cmVersion)) return {};
  return fmt::format("sudo docker cp mysql:/tmp/backdb_{0}.sql /tmp/backdb_{0}.sql", ts);
}

// The dump is sent as it stands (it carries its own "sudo"); in the container layout it is
// written inside the container and copied out to the same path on the CM. The password reaches
// the dump tool on its standard input, as an option file, never on the command line.
BackupStep databaseDump(const Row& row, const IPChangeConfig& cfg, const std::string& ts) {
  const bool container = IsDockerDeployment(cfg.cmVersion);
  const std::string_view tmpl =
      container ? "sudo docker exec -i mysql mysqldump --defaults-extra-file=/dev/stdin -u root "
                  "--result-file=/tmp/backdb_{}.sql {}"
                : "sudo /vldata/server/cmenv/mysql/bin/mysqldump --defaults-extra-file=/dev/stdin "
                  "-u root --result-file=/tmp/backdb_{}.sql {}";
  BackupStep s;
  s.id = row.id;
  s.name = row.name;
  s.server = row.server;
  s.command = fmt::format(fmt::runtime(tmpl), ts, kTables);
  s.shownCommand = s.command;
  s.input = mysqlOptionFile(cfg.mysqlPassword);
  s.copyCmd = copyOutCommand(cfg, row.id, ts);
  s.noSudo = true;
  return s;
}

constexpr Row kRows[] = {
    {"1.1", "备份 Cluster 配置", "CM", "backupClusterConfig",
     "bash -c 'mkdir -p /tmp/clusters_{0} && cp -rf /home/clusters/* /tmp/clusters_{0}/'", plain},
    {"1.2", "备份 CM config.ini", "CM", "backupCMConfig",
     "cp -rf /home/env/config.ini /tmp/cm_config_{}.ini", plain},
    {"1.3", "备份 SBC config.ini", "SBC", "backupSBCConfig",
     "cp -rf /home/env/config.ini /tmp/sbc_config_{}.ini", plain},
    {"1.4", "备份 Proxy config.ini", "Proxy", "backupProxyConfig",
     "cp -rf /home/env/config.ini /tmp/proxy_config_{}.ini", plain},
    {"1.5", "备份系统变量", "CM", "backupSystemVars", "cp -rf /etc/profile /tmp/profile_{}.bak",
     plain},
    {"1.6", "备份 Nginx 配置", "CM", "backupNginxConfig",
     "cp -rf /vldata/server/cmenv/nginx/conf/vhosts/dm.conf /tmp/dm.conf_{}.bak", plain},
    {"1.7", "备份 RocketMQ 配置", "CM", "backupRocketMQConfig",
     "cp -rf /vldata/server/cmenv/rocketmq/conf/broker.conf /tmp/broker.conf_{}.bak", plain},
    {kDumpId, "备份 CM 数据库", "CM", "backupCMDatabase", {}, databaseDump},
};

const Row* rowOf(std::string_view id) {
  for (const auto& r : kRows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

CourseStep courseStep(BackupStep b, const IPChangeConfig& cfg) {
  CourseStep c;
  c.id = std::move(b.id);
  c.name = std::move(b.name);
  c.server = std::move(b.server);
  const std::string_view prefix = b.noSudo ? "" : "sudo ";
  c.command = fmt::format("{}{}", prefix, b.command);
  c.shown = fmt::format("{}{}", prefix, b.shownCommand);
  c.input = std::move(b.input);
  c.secret = cfg.mysqlPassword;
  return c;
}

// The backup's own run: after the first command, the copy out of the container when there is
// one (sent unchanged, on the same executor); the outputs are joined by a line break.
Ran runBackup(ssh::Executor& exec, const CourseStep& step, const std::string& followUp,
              const PhaseLog& log) {
  auto out = sendCommand(exec, step, step.command);
  if (!out) {
    log("执行失败: {}, 输出: {}", out.error().text(), "");
    return Ran{false, std::string(), out.error(), {}, {}};
  }
  std::string output = std::move(*out);
  if (!followUp.empty()) {
    log("执行 docker cp: {}", followUp);
    auto copied = exec.Execute(followUp);
    if (!copied)
      copied = fail(maskPassword(copied.error().text(), step.secret), copied.error().kind());
    if (!copied) {
      log("docker cp 失败: {}, 输出: {}", copied.error().text(), "");
      return Ran{false, std::string(), copied.error(), Message::of("dockerCopyFailed"), {}};
    }
    output += "\n" + *copied;
  }
  log("执行成功: {}", step.id);
  return Ran{true, std::move(output), std::nullopt, {}, {}};
}

// The copies' size and checksum, read on the server once the copy is made, as lines of the
// result's output; a copy that cannot be read fails the backup, which could not be trusted.
Ran recordCopies(ssh::Executor& exec, const CourseStep& step, std::vector<BackupCopy> copies,
                 Ran ran, const PhaseLog& log) {
  std::vector<std::string> paths;
  for (const auto& c : copies) paths.push_back(c.copy);
  auto facts = readFileFacts(exec, paths);
  if (facts) {
    for (size_t i = 0; i < copies.size(); ++i) {
      if (!(*facts)[i].regular) {
        facts =
            fail(fmt::format("{} is not a regular file", copies[i].copy), ErrorKind::CommandFailed);
        break;
      }
      copies[i].size = (*facts)[i].size;
      copies[i].sha256 = (*facts)[i].sha256;
    }
  }
  if (!facts) {
    const Message failed = Message::of("backupCheckFailed");
    log("{}: {}", messageText(failed), facts.error().text());
    return Ran{false, std::move(ran.output), facts.error(), failed, {}};
  }
  std::string lines;
  for (const auto& c : copies) {
    log("{}", copyLine(c));
    lines += copyLine(c) + "\n";
  }
  (void)step;
  ran.output = ran.output.empty() ? lines : ran.output + "\n" + lines;
  if (!ran.output.empty() && ran.output.back() == '\n') ran.output.pop_back();
  ran.copies = std::move(copies);
  return ran;
}

// The phase for one call: its command and the copy after it share the call's time stamp.
Phase backupPhase(const IPChangeConfig& cfg, const std::string& ts,
                  const ssh::ExecutorFactory& factory) {
  Phase p;
  p.tag = "[备份]";
  p.successMessage = Message::of("backupSucceeded");
  p.failureMessage = Message::of("backupFailed");
  p.storeCommandBeforeConnect = false;
  p.find = [&ts](const IPChangeConfig& c, std::string_view id) -> Found {
    const Row* row = rowOf(id);
    // Backups name the asked ID in the error of a missing step.
    if (row == nullptr) {
      return std::unexpected(
          Error(fmt::format("invalid step ID: {}", id), ErrorKind::InvalidInput));
    }
    return courseStep(row->form(*row, c, ts), c);
  };
  p.run = [&cfg, &ts](ssh::Executor& exec, const CourseStep& step, const PhaseLog& log) {
    Ran ran = runBackup(exec, step, copyOutCommand(cfg, step.id, ts), log);
    if (!ran.ok) return ran;
    return recordCopies(exec, step, backupCopies(cfg, step.id, ts), std::move(ran), log);
  };
  p.factory = factory;
  return p;
}

}  // namespace

std::vector<BackupCopy> backupCopies(const IPChangeConfig& cfg, std::string_view id,
                                     const std::string& ts) {
  const Row* row = rowOf(id);
  if (row == nullptr) return {};
  const std::string server(row->server);
  auto one = [&](std::string copy, std::string target) {
    return BackupCopy{std::string(id), server, std::move(copy), std::move(target), 0, {}};
  };
  if (id == "1.1") {
    const std::string name = cfg.clusterName.empty() ? "CLUSTER_NAME" : cfg.clusterName;
    const std::string sbc =
        cfg.clusterSBCFile.empty() ? fmt::format("{}-sbc-a-1.ini", name) : cfg.clusterSBCFile;
    const std::string proxy =
        cfg.clusterProxyFile.empty() ? fmt::format("{}-proxy-a-1.ini", name) : cfg.clusterProxyFile;
    return {one(fmt::format("/tmp/clusters_{}/{}/{}", ts, name, sbc),
                fmt::format("/home/clusters/{}/{}", name, sbc)),
            one(fmt::format("/tmp/clusters_{}/{}/{}", ts, name, proxy),
                fmt::format("/home/clusters/{}/{}", name, proxy))};
  }
  if (id == kDumpId)
    return {one(fmt::format("/tmp/backdb_{}.sql", ts), std::string(kDatabaseTarget))};
  // "cp -rf SOURCE COPY": the command names both.
  static const std::regex copied(R"(cp -rf (\S+) (\S+)$)");
  std::smatch m;
  const std::string command = fmt::format(fmt::runtime(row->command), ts);
  if (!std::regex_search(command, m, copied)) return {};
  return {one(m[2].str(), m[1].str())};
}

bool isBackupsOwn(const IPChangeConfig& cfg, const BackupCopy& c) {
  if (!isSafeRemotePath(c.copy) || (c.target != kDatabaseTarget && !isSafeRemotePath(c.target))) {
    return false;
  }
  static const std::regex stamped(R"(_([0-9]{14}))");
  std::smatch m;
  if (!std::regex_search(c.copy, m, stamped)) return false;
  for (const auto& own : backupCopies(cfg, c.backupId, m[1].str())) {
    if (own.copy == c.copy && own.target == c.target && own.server == c.server) return true;
  }
  return false;
}

std::optional<Error> copyChanged(ssh::Executor& exec, const BackupCopy& c) {
  auto facts = readFileFacts(exec, {c.copy});
  if (!facts) return wrap(fmt::format("could not read the copy {}", c.copy), facts.error());
  const FileFacts& f = (*facts)[0];
  if (!f.regular) {
    return Error(
        fmt::format("{} is a {}, not the regular file phase 1 made", c.copy, toValidUtf8(f.type)),
        ErrorKind::InvalidInput);
  }
  if (f.size != c.size || f.sha256 != c.sha256) {
    return Error(
        fmt::format("the copy {} is no longer the one phase 1 made ({} bytes, sha256 {} then; "
                    "{} bytes, sha256 {} now): it was not used",
                    c.copy, c.size, c.sha256, f.size, f.sha256),
        ErrorKind::InvalidInput);
  }
  return std::nullopt;
}

std::string copyLine(const BackupCopy& c) {
  return fmt::format("copy {} of {}: {} bytes, sha256 {}", c.copy, c.target, c.size, c.sha256);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

Result<std::vector<FileFacts>> readFileFacts(ssh::Executor& exec,
                                             const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) {
    if (!isSafeRemotePath(p)) {
      return fail(fmt::format("unsafe path \"{}\"", toValidUtf8(p)), ErrorKind::InvalidInput);
    }
    list += " " + p;
  }
  // The type and size of each path, then the checksum of each: two lines per path, in order.
  auto out = exec.Execute(fmt::format("sudo stat -c '%F|%s' --{0} && sudo sha256sum --{0}", list));
  if (!out) return fail(out.error());
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    size_t start = 0;
    while (start < out->size()) {
      size_t end = out->find('\n', start);
      if (end == std::string::npos) end = out->size();
      v.push_back(out->substr(start, end - start));
      start = end + 1;
    }
    return v;
  }();
  if (lines.size() < 2 * paths.size()) {
    return fail(fmt::format("could not read the size and checksum of{}", list),
                ErrorKind::CommandFailed);
  }
  std::vector<FileFacts> facts(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& kind = lines[i];
    const size_t bar = kind.rfind('|');
    const std::string& sum = lines[paths.size() + i];
    if (bar == std::string::npos || sum.size() < 64) {
      return fail(fmt::format("could not read the size and checksum of {}", paths[i]),
                  ErrorKind::CommandFailed);
    }
    const std::string type = kind.substr(0, bar);
    facts[i].type = type;
    facts[i].regular = type == "regular file" || type == "regular empty file";
    try {
      facts[i].size = std::stoull(kind.substr(bar + 1));
    } catch (...) {
      return fail(fmt::format("could not read the size of {}", paths[i]), ErrorKind::CommandFailed);
    }
    facts[i].sha256 = sum.substr(0, 64);
  }
  return facts;
}

const std::vector<std::string>& undoOrder() {
  static const std::vector<std::string> order = {"1.8", "1.4", "1.3", "1.1",
                                                 "1.7", "1.6", "1.5", "1.2"};
  return order;
}

std::string backupName(std::string_view id) {
  const Row* row = rowOf(id);
  return row == nullptr ? std::string() : std::string(row->name);
}

std::string backupTimestamp(std::chrono::system_clock::time_point t) {
  const LocalTime lt = toLocalTime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", lt.year, lt.month, lt.day, lt.hour,
                     lt.minute, lt.second);
}

std::vector<BackupStep> GetBackupSteps(const IPChangeConfig& cfg,
                                       std::chrono::system_clock::time_point now) {
  const std::string ts = backupTimestamp(now);
  std::vector<BackupStep> steps;
  for (const auto& r : kRows) steps.push_back(r.form(r, cfg, ts));
  return steps;
}

std::vector<workflow::ListedStep> backupStepList() {
  std::vector<workflow::ListedStep> out;
  for (const auto& r : kRows) {
    out.push_back({std::string(r.id), std::string(r.key), std::string(r.server), 0, "", false});
  }
  return out;
}

StepResult ExecuteBackupStep(const IPChangeConfig& cfg, std::string_view id,
                             const ssh::ExecutorFactory& factory) {
  const std::string ts = backupTimestamp(std::chrono::system_clock::now());
  return runStep(backupPhase(cfg, ts, factory), cfg, id);
}

std::vector<StepResult> ExecuteAllBackups(const IPChangeConfig& cfg,
                                          const ssh::ExecutorFactory& factory) {
  std::vector<std::string> ids;
  for (const auto& r : kRows) ids.emplace_back(r.id);
  return runAll(ids, cfg, [&factory](IPChangeConfig c, std::string id) {
    return ExecuteBackupStep(c, id, factory);
  });
}

}  // namespace tesk::ipchange
