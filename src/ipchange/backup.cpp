#include "ipchange/backup.h"

#include <regex>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "core/rules.h"
#include "ipchange/masking.h"
#include "ipchange/servers.h"
#include "ipchange/version.h"
#include "platform/clock.h"
#include "workflow/step_course.h"

namespace tesk::ipchange {
namespace {

// mysqldump takes the first word as the database and the rest as its tables, so vl_dm must stay in
// front.
constexpr std::string_view kTables =
    "vl_dm cluster cluster_server_node cluster_domain_setting server_info";

// Shared by the table, copyOutCommand and backupCopies, which treat the dump apart; undoOrder
// spells the same ID out as text.
constexpr std::string_view kDumpId = "1.8";

using workflow::CourseStep;
using workflow::Found;
using workflow::Phase;
using workflow::PhaseLog;
using workflow::Ran;
using workflow::StepRow;

// The copy of the dump out of the container to the same path on the CM: only the dump has one,
// and only in the container layout.
std::string copyOutCommand(const IPChangeConfig& cfg, const std::string& ts) {
  if (!IsDockerDeployment(cfg.cmVersion)) return {};
  return fmt::format("sudo docker cp mysql:/tmp/backdb_{0}.sql /tmp/backdb_{0}.sql", ts);
}

// The dump is sent as it stands (it carries its own "sudo"); in the container layout it is
// written inside the container and copied out to the same path on the CM. The password reaches
// the dump tool on its standard input, as an option file, never on the command line.
StepRow databaseDump(const IPChangeConfig& cfg, const std::string& ts) {
  const bool container = IsDockerDeployment(cfg.cmVersion);
  const std::string_view tmpl =
      container ? "sudo docker exec -i mysql mysqldump --defaults-extra-file=/dev/stdin -u root "
                  "--result-file=/tmp/backdb_{}.sql {}"
                : "sudo /vldata/server/cmenv/mysql/bin/mysqldump --defaults-extra-file=/dev/stdin "
                  "-u root --result-file=/tmp/backdb_{}.sql {}";
  return {.id = std::string(kDumpId),
          .name = "备份 CM 数据库",
          .server = "CM",
          .key = "backupCMDatabase",
          .command = fmt::format(fmt::runtime(tmpl), ts, kTables),
          .noSudo = true,
          .followUp = copyOutCommand(cfg, ts),
          .input = mysqlOptionFile(cfg.mysqlPassword)};
}

// The backup table for time stamp `ts`: each copy's command is formed with it.
std::vector<StepRow> backupRows(const IPChangeConfig& cfg, const std::string& ts) {
  const auto copy = [&ts](const char* id, const char* name, const char* server, const char* key,
                          std::string_view command) {
    return StepRow{.id = id,
                   .name = name,
                   .server = server,
                   .key = key,
                   .command = fmt::format(fmt::runtime(command), ts)};
  };
  return {
      copy("1.1", "备份 Cluster 配置", "CM", "backupClusterConfig",
           "bash -c 'mkdir -p /tmp/clusters_{0} && cp -rf /home/clusters/* /tmp/clusters_{0}/'"),
      copy("1.2", "备份 CM config.ini", "CM", "backupCMConfig",
           "cp -rf /home/env/config.ini /tmp/cm_config_{}.ini"),
      copy("1.3", "备份 SBC config.ini", "SBC", "backupSBCConfig",
           "cp -rf /home/env/config.ini /tmp/sbc_config_{}.ini"),
      copy("1.4", "备份 Proxy config.ini", "Proxy", "backupProxyConfig",
           "cp -rf /home/env/config.ini /tmp/proxy_config_{}.ini"),
      copy("1.5", "备份系统变量", "CM", "backupSystemVars",
           "cp -rf /etc/profile /tmp/profile_{}.bak"),
      copy("1.6", "备份 Nginx 配置", "CM", "backupNginxConfig",
           "cp -rf /vldata/server/cmenv/nginx/conf/vhosts/dm.conf /tmp/dm.conf_{}.bak"),
      copy("1.7", "备份 RocketMQ 配置", "CM", "backupRocketMQConfig",
           "cp -rf /vldata/server/cmenv/rocketmq/conf/broker.conf /tmp/broker.conf_{}.bak"),
      databaseDump(cfg, ts),
  };
}

// The table's rows as far as they hold for every record and time stamp: IDs, names, servers,
// keys.
std::vector<StepRow> backupTable() { return backupRows(IPChangeConfig{}, std::string()); }

// The copy as it is made: in a fresh folder of root's own under kBackupRoot, made by mktemp in
// the same root shell, whose path the command prints last. The table's command (the names in
// /tmp) is what the console shows; this one is sent, and the log names the folder.
std::string privateCommand(const StepRow& row, const IPChangeConfig& cfg, const std::string& ts) {
  std::string copy;
  if (row.id == "1.1") {
    copy =
        fmt::format(R"(mkdir "$d/clusters_{0}" && cp -rf /home/clusters/* "$d/clusters_{0}/")", ts);
  } else if (row.id == kDumpId) {
    // In the container layout the dump is written inside the container and copied out into the
    // folder by the follow-up.
    copy = IsDockerDeployment(cfg.cmVersion)
               ? fmt::format(
                     "docker exec -i mysql mysqldump --defaults-extra-file=/dev/stdin -u "
                     "root --result-file=/tmp/backdb_{}.sql {}",
                     ts, kTables)
               : fmt::format(
                     "/vldata/server/cmenv/mysql/bin/mysqldump "
                     "--defaults-extra-file=/dev/stdin -u root "
                     R"(--result-file="$d/backdb_{}.sql" {})",
                     ts, kTables);
  } else {
    // "cp -rf SOURCE /tmp/NAME": the same copy, into the folder.
    static const std::regex copied(R"(cp -rf (\S+) /tmp/(\S+)$)");
    std::smatch m;
    if (!std::regex_search(row.command, m, copied)) return {};
    copy = fmt::format(R"([ ! -e "$d/{1}" ] && cp -rf {0} "$d/{1}")", m[1].str(), m[2].str());
  }
  return fmt::format(R"(sudo bash -c 'set -e; umask 077; install -d -m 0700 -o root -g root {0}; )"
                     R"(d=$(mktemp -d {0}/{1}.XXXXXX); {2}; echo "$d"')",
                     kBackupRoot, ts, copy);
}

CourseStep courseStep(const StepRow& row, const IPChangeConfig& cfg, const std::string& ts) {
  CourseStep c = workflow::plainStep(row);
  c.command = privateCommand(row, cfg, ts);
  c.hide = passwordMask(cfg.mysqlPassword);
  return c;
}

// The folder a backup's command made, from the last line of its output; empty when that is not a
// folder the command makes.
std::string madeFolder(const std::string& output, const std::string& ts) {
  std::string_view text = trimSpace(output);
  const size_t nl = text.rfind('\n');
  const std::string_view last =
      trimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
  const std::string prefix = fmt::format("{}/{}.", kBackupRoot, ts);
  if (!last.starts_with(prefix) || last.size() != prefix.size() + 6 || !isSafeRemotePath(last) ||
      last.substr(prefix.size()).find('/') != std::string_view::npos) {
    return {};
  }
  return std::string(last);
}

// The backup's own run: after the first command, the copy out of the container when there is
// one (sent unchanged, on the same executor); the outputs are joined by a line break.
Ran runBackup(ssh::Executor& exec, const CourseStep& step, std::string followUp,
              const std::string& ts, std::string& folder, const PhaseLog& log) {
  auto out = sendCommand(exec, step, step.command);
  if (!out) {
    log("执行失败: {}, 输出: {}", out.error().text(), "");
    return Ran{false, std::string(), out.error(), {}, {}};
  }
  std::string output = std::move(*out);
  folder = madeFolder(output, ts);
  if (folder.empty()) {
    const Error e(fmt::format("the backup did not name the folder it made under {}", kBackupRoot),
                  ErrorKind::CommandFailed);
    log("执行失败: {}, 输出: {}", e.text(), output);
    return Ran{false, std::move(output), e, {}, {}};
  }
  log("备份目录: {}", folder);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // The dump copied out of its container goes into the folder too.
  if (const std::string tmpCopy = fmt::format(" /tmp/backdb_{}.sql", ts);
      !followUp.empty() && followUp.ends_with(tmpCopy)) {
    followUp = followUp.substr(0, followUp.size() - tmpCopy.size()) +
               fmt::format(" {}/backdb_{}.sql", folder, ts);
  }
  if (!followUp.empty()) {
    log("执行 docker cp: {}", followUp);
    auto copied = exec.Execute(followUp);
    if (!copied && step.hide) {
      copied = fail(step.hide(copied.error().text()), copied.error().kind());
    }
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
      copies[i].owner = (*facts)[i].owner;
      copies[i].mode = (*facts)[i].mode;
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
  p.servers = serversOf(cfg);
  p.find = [&cfg, &ts](std::string_view id) -> Found {
    const auto rows = backupRows(cfg, ts);
    const StepRow* row = workflow::findRow(rows, id);
    // Backups name the asked ID in the error of a missing step.
    if (row == nullptr) {
      return std::unexpected(
          Error(fmt::format("invalid step ID: {}", id), ErrorKind::InvalidInput));
    }
    return courseStep(*row, cfg, ts);
  };
  p.run = [&cfg, &ts](ssh::Executor& exec, const CourseStep& step, const PhaseLog& log) {
    const auto rows = backupRows(cfg, ts);
    std::string folder;
    Ran ran = runBackup(exec, step, workflow::findRow(rows, step.id)->followUp, ts, folder, log);
    if (!ran.ok) return ran;
    return recordCopies(exec, step, backupCopies(cfg, step.id, ts, folder), std::move(ran), log);
  };
  p.factory = factory;
  return p;
}

}  // namespace

std::vector<BackupCopy> backupCopies(const IPChangeConfig& cfg, std::string_view id,
                                     const std::string& ts, const std::string& folder) {
  const auto rows = backupRows(cfg, ts);
  const StepRow* row = workflow::findRow(rows, id);
  if (row == nullptr) return {};
  const std::string server = row->server;
  // The console's names are in /tmp; a copy made in its own folder has the same name there.
  auto one = [&](std::string copy, std::string target) {
    if (!folder.empty() && copy.starts_with("/tmp/")) copy = folder + copy.substr(4);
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
  if (!std::regex_search(row->command, m, copied)) return {};
  return {one(m[2].str(), m[1].str())};
}

bool isBackupsOwn(const IPChangeConfig& cfg, const BackupCopy& c) {
  if (!isSafeRemotePath(c.copy) || (c.target != kDatabaseTarget && !isSafeRemotePath(c.target))) {
    return false;
  }
  static const std::regex stamped(R"(_([0-9]{14}))");
  std::smatch m;
  if (!std::regex_search(c.copy, m, stamped)) return false;
  // In a backup's own folder (or in /tmp, where copies were made before it had one).
  std::string folder;
  const std::string root = fmt::format("{}/{}.", kBackupRoot, m[1].str());
  if (c.copy.starts_with(root)) {
    const size_t end = c.copy.find('/', root.size());
    if (end != root.size() + 6) return false;
    folder = c.copy.substr(0, end);
  }
  for (const auto& own : backupCopies(cfg, c.backupId, m[1].str(), folder)) {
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
  if (!c.owner.empty() && (f.owner != c.owner || f.mode != c.mode)) {
    return Error(
        fmt::format("the copy {} is no longer the one phase 1 made (owner {}, mode {} then; "
                    "owner {}, mode {} now): it was not used",
                    c.copy, c.owner, c.mode, f.owner, f.mode),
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

// copiesIn reads this text back with a regular expression, so the two must change together.
std::string copyLine(const BackupCopy& c) {
  return fmt::format("copy {} of {}: {} bytes, sha256 {}", c.copy, c.target, c.size, c.sha256);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  // Two digits per byte, so 0x0a gives "0a"; without the padding the text could be shorter than 64
  // digits and never equal what sha256sum prints.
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
  // The type, size, owner and mode of each path, then the checksum of each: two lines per path,
  // in order.
  auto out = exec.Execute(
      fmt::format("sudo stat -c '%F|%s|%U:%G|%a' --{0} && sudo sha256sum --{0}", list));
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
    // "type|size|owner:group|mode"; a server whose stat knows no owner or mode leaves them out.
    std::vector<std::string> field;
    for (size_t at = 0;;) {
      const size_t bar = lines[i].find('|', at);
      field.push_back(lines[i].substr(at, bar == std::string::npos ? bar : bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    const std::string& sum = lines[paths.size() + i];
    if (field.size() < 2 || sum.size() < 64) {
      return fail(fmt::format("could not read the size and checksum of {}", paths[i]),
                  ErrorKind::CommandFailed);
    }
    facts[i].type = field[0];
    facts[i].regular = field[0] == "regular file" || field[0] == "regular empty file";
    if (field.size() >= 4) {
      facts[i].owner = field[2];
      facts[i].mode = field[3];
    }
    try {
      facts[i].size = std::stoull(field[1]);
    } catch (...) {
      return fail(fmt::format("could not read the size of {}", paths[i]), ErrorKind::CommandFailed);
    }
    facts[i].sha256 = sum.substr(0, 64);
  }
  return facts;
}

// Holds each ID of the table once; a new row needs its place here too.
const std::vector<std::string>& undoOrder() {
  static const std::vector<std::string> order = {"1.8", "1.4", "1.3", "1.1",
                                                 "1.7", "1.6", "1.5", "1.2"};
  return order;
}

std::string backupName(std::string_view id) {
  const auto rows = backupTable();
  const StepRow* row = workflow::findRow(rows, id);
  return row == nullptr ? std::string() : row->name;
}

// Fields are padded with zeros: 2 January 2025, 03:04:05 gives 20250102030405. isBackupsOwn looks
// for exactly 14 digits after an underscore, so the width must not change.
std::string backupTimestamp(std::chrono::system_clock::time_point t) {
  const LocalTime lt = toLocalTime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", lt.year, lt.month, lt.day, lt.hour,
                     lt.minute, lt.second);
}

std::vector<StepRow> GetBackupSteps(const IPChangeConfig& cfg,
                                    std::chrono::system_clock::time_point now) {
  return backupRows(cfg, backupTimestamp(now));
}

std::vector<workflow::ListedStep> backupStepList() { return workflow::listed(backupTable()); }

StepResult ExecuteBackupStep(const IPChangeConfig& cfg, std::string_view id,
                             const ssh::ExecutorFactory& factory) {
  const std::string ts = backupTimestamp(std::chrono::system_clock::now());
  return workflow::runStep(backupPhase(cfg, ts, factory), id);
}

std::vector<StepResult> ExecuteAllBackups(const IPChangeConfig& cfg,
                                          const ssh::ExecutorFactory& factory) {
  std::vector<std::string> ids;
  for (const auto& r : backupTable()) ids.push_back(r.id);
  return workflow::runAll(ids, cfg, [&factory](IPChangeConfig c, std::string id) {
    return ExecuteBackupStep(c, id, factory);
  });
}

}  // namespace tesk::ipchange
