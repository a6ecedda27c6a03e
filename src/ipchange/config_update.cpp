#include "ipchange/config_update.h"

#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "core/rules.h"
#include "ipchange/servers.h"
#include "workflow/step_course.h"

namespace tesk::ipchange {
namespace {

using workflow::CourseStep;
using workflow::Found;
using workflow::Phase;
using workflow::PhaseLog;

constexpr std::string_view kTag = "[配置更新]";
constexpr std::string_view kReadTag = "[配置验证]";

// The CM, the SBC and the Proxy each have a file at this path, so a file is identified by server
// and path together.
constexpr std::string_view kEnvConfig = "/home/env/config.ini";

// How many files of one group are rewritten at once, each over a channel of its own.
constexpr size_t kFilesAtOnce = 4;

// Names are kept beside the paths because substitutionCommand checks the names and compares the
// paths.
struct ClusterFiles {
  std::string clusterName;
  std::string sbcFile;
  std::string proxyFile;
  std::string sbcPath;
  std::string proxyPath;
};

ClusterFiles clusterFiles(const IPChangeConfig& cfg) {
  ClusterFiles f;
  f.clusterName = cfg.clusterName.empty() ? "CLUSTER_NAME" : cfg.clusterName;
  f.sbcFile = cfg.clusterSBCFile.empty() ? fmt::format("{}-sbc-a-1.ini", f.clusterName)
                                         : cfg.clusterSBCFile;
  f.proxyFile = cfg.clusterProxyFile.empty() ? fmt::format("{}-proxy-a-1.ini", f.clusterName)
                                             : cfg.clusterProxyFile;
  f.sbcPath = fmt::format("/home/clusters/{}/{}", f.clusterName, f.sbcFile);
  f.proxyPath = fmt::format("/home/clusters/{}/{}", f.clusterName, f.proxyFile);
  return f;
}

StepRow sub(std::string id, std::string name, std::string server, std::string file,
            const IPChangeConfig& cfg, std::string_view whose) {
  const IPSet& o = cfg.oldIPs;
  const IPSet& n = cfg.newIPs;
  StepRow s{.id = std::move(id),
            .name = std::move(name),
            .server = std::move(server),
            .target = std::move(file),
            .whose = std::string(whose)};
  if (whose == "CM") {
    s.oldValue = o.cm, s.newValue = n.cm;
  } else if (whose == "SBC") {
    s.oldValue = o.sbc, s.newValue = n.sbc;
  } else {
    s.oldValue = o.proxy, s.newValue = n.proxy;
  }
  return s;
}

// Another substitution on the same file of the same server that would rewrite this one's work,
// or whose work this one would rewrite.
std::optional<Error> exchangeOn(const StepRow& step, const IPChangeConfig& cfg) {
  if (step.oldValue == step.newValue) return std::nullopt;
  for (const auto& other : allConfigSteps(cfg)) {
    if (other.server != step.server || other.target != step.target) continue;
    if (other.oldValue == other.newValue) continue;
    if (other.oldValue == step.oldValue && other.newValue == step.newValue) continue;
    const bool crossed = other.oldValue == step.newValue || other.newValue == step.oldValue;
    const bool sameOld = other.oldValue == step.oldValue;
    if (!crossed && !sameOld) continue;
    return Error(
        fmt::format(
            "refused to rewrite {} on the {}: the {} addresses ({} -> {}) and the {} "
            "addresses ({} -> {}) meet in this file ({}), so one substitution would "
            "rewrite what the other wrote; the file was left unchanged and must be "
            "edited by hand",
            step.target, step.server, step.whose, step.oldValue, step.newValue, other.whose,
            other.oldValue, other.newValue,
            sameOld ? fmt::format("both replace {}", step.oldValue)
                    : fmt::format("{} is the old address of one and the new address of "
                                  "the other",
                                  other.oldValue == step.newValue ? step.newValue : step.oldValue)),
        ErrorKind::InvalidInput);
  }
  return std::nullopt;
}

bool isGroupStep(const StepRow& s) { return s.id.starts_with("4.2."); }

CourseStep courseStep(const StepRow& s, const IPChangeConfig& cfg) {
  CourseStep c;
  c.id = s.id;
  c.name = s.name;
  c.server = s.server;
  auto cmd = substitutionCommand(s, cfg);
  if (cmd) {
    c.command = *cmd;
    c.shown = *cmd;
  } else {
    c.rejected = cmd.error();
  }
  return c;
}

Phase configPhase(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory) {
  Phase p;
  p.tag = kTag;
  p.successMessage = Message::of("configUpdated");
  p.failureMessage = Message::of("configUpdateFailed");
  p.storeCommandBeforeConnect = true;
  p.factory = factory;
  p.servers = serversOf(cfg);
  p.find = [&cfg](std::string_view id) -> Found {
    const auto rows = allConfigSteps(cfg);
    if (const StepRow* row = workflow::findRow(rows, id)) return courseStep(*row, cfg);
    return std::unexpected(std::nullopt);
  };
  return p;
}

// The group steps: the console runs each as one step. Sub-steps that rewrite different files
// run side by side; those of one file one after another in the list's order, since each
// rewrites the whole file in place.
workflow::GroupCourse groupCourse(const StepRow& group, const IPChangeConfig& cfg) {
  workflow::GroupCourse how;
  how.form = [&cfg](const StepRow& member) { return courseStep(member, cfg); };
  how.atOnce = kFilesAtOnce;
  how.membersAre = "个子步骤";
  how.title = group.name;
  how.titleCounts = "个配置文件";
  how.doneCounts = "个配置更新";
  how.message = [](std::size_t done, std::size_t total) -> KeyedText {
    return Message::of("configUpdatesDone",
                       {{"done", std::to_string(done)}, {"total", std::to_string(total)}});
  };
  return how;
}

}  // namespace

std::vector<StepRow> GetCMConfigSteps(const IPChangeConfig& cfg) {
  return {
      sub("4.1.1", "更新 config.ini - public_ip", "CM", std::string(kEnvConfig), cfg, "CM"),
      sub("4.1.2", "更新 config.ini - websocket_ip", "CM", std::string(kEnvConfig), cfg, "CM"),
      sub("4.1.3", "更新 config.ini - rocketmq_ip", "CM", std::string(kEnvConfig), cfg, "CM"),
      sub("4.1.4", "更新 /etc/profile - CM_HOST", "CM", "/etc/profile", cfg, "CM"),
      sub("4.1.5", "更新 /etc/profile - DM_PLATFORM_HOST", "CM", "/etc/profile", cfg, "CM"),
      sub("4.1.6", "更新 nginx 配置", "CM", "/vldata/server/cmenv/nginx/conf/vhosts/dm.conf", cfg,
          "CM"),
      sub("4.1.7", "更新 RocketMQ 配置", "CM", "/vldata/server/cmenv/rocketmq/conf/broker.conf",
          cfg, "CM"),
  };
}

std::vector<StepRow> GetClusterConfigSteps(const IPChangeConfig& cfg) {
  const ClusterFiles f = clusterFiles(cfg);
  return {
      sub("4.2.1", fmt::format("更新 {} - cluster_public_ip", f.sbcFile), "CM", f.sbcPath, cfg,
          "SBC"),
      sub("4.2.2", fmt::format("更新 {} - public_ip", f.sbcFile), "CM", f.sbcPath, cfg, "SBC"),
      sub("4.2.3", fmt::format("更新 {} - cluster_public_ip", f.proxyFile), "CM", f.proxyPath, cfg,
          "Proxy"),
      sub("4.2.4", fmt::format("更新 {} - sbc_cluster_public_ip", f.proxyFile), "CM", f.proxyPath,
          cfg, "SBC"),
  };
}

std::vector<StepRow> GetSBCConfigSteps(const IPChangeConfig& cfg) {
  return {
      sub("4.3.1", "更新 config.ini - cluster_public_ip", "SBC", std::string(kEnvConfig), cfg,
          "SBC"),
      sub("4.3.2", "更新 config.ini - public_ip", "SBC", std::string(kEnvConfig), cfg, "SBC"),
  };
}

std::vector<StepRow> GetProxyConfigSteps(const IPChangeConfig& cfg) {
  return {
      sub("4.4.1", "更新 config.ini - cluster_public_ip", "Proxy", std::string(kEnvConfig), cfg,
          "Proxy"),
      sub("4.4.2", "更新 config.ini - sbc_cluster_public_ip", "Proxy", std::string(kEnvConfig), cfg,
          "SBC"),
  };
}

std::vector<StepRow> configGroups(const IPChangeConfig& cfg) {
  const auto group = [](const char* id, const char* name, const char* server, const char* key,
                        std::vector<StepRow> members) {
    return StepRow{
        .id = id, .name = name, .server = server, .key = key, .members = std::move(members)};
  };
  return {
      group("4.1", "更新 CM 配置文件", "CM", "updateCMConfig", GetCMConfigSteps(cfg)),
      group("4.2", "更新 Cluster 配置文件", "CM", "updateClusterConfig",
            GetClusterConfigSteps(cfg)),
      group("4.3", "更新 SBC 配置文件", "SBC", "updateSBCConfig", GetSBCConfigSteps(cfg)),
      group("4.4", "更新 Proxy 配置文件", "Proxy", "updateProxyConfig", GetProxyConfigSteps(cfg)),
  };
}

std::vector<StepRow> allConfigSteps(const IPChangeConfig& cfg) {
  std::vector<StepRow> all;
  for (auto& g : configGroups(cfg)) {
    std::move(g.members.begin(), g.members.end(), std::back_inserter(all));
  }
  return all;
}

std::string wholeAddressSedExpression(std::string_view oldIP, std::string_view newIP) {
  std::string pattern;
  for (char c : oldIP) {
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  // Before the address: the line's start or anything but a digit or a dot. After it: any dots
  // (a full stop, an ellipsis) and then the line's end or anything but a digit or a dot.
  const std::string one =
      fmt::format("s/(^|[^0-9.]){}(\\.*([^0-9.]|$))/\\1{}\\2/g", pattern, newIP);
  return one + ";" + one;
}

Result<std::string> substitutionCommand(const StepRow& step, const IPChangeConfig& cfg) {
  const std::string who = toLowerAscii(step.whose);
  if (auto ok = checkIPv4(fmt::format("oldIPs.{}", who), step.oldValue); !ok) {
    return fail(ok.error());
  }
  if (auto ok = checkIPv4(fmt::format("newIPs.{}", who), step.newValue); !ok) {
    return fail(ok.error());
  }
  if (isGroupStep(step)) {
    const ClusterFiles f = clusterFiles(cfg);
    if (auto ok = checkName("clusterName", f.clusterName); !ok) return fail(ok.error());
    const bool sbcFile = step.target == f.sbcPath;
    if (auto ok = checkName(sbcFile ? "clusterSBCFile" : "clusterProxyFile",
                            sbcFile ? f.sbcFile : f.proxyFile);
        !ok) {
      return fail(ok.error());
    }
  }
  if (auto clash = exchangeOn(step, cfg)) return fail(*clash);
  return fmt::format("sudo sed -i -E '{}' {}",
                     wholeAddressSedExpression(step.oldValue, step.newValue), step.target);
}

StepResult ExecuteConfigUpdate(const IPChangeConfig& cfg, std::string_view id,
                               const ssh::ExecutorFactory& factory) {
  const Phase phase = configPhase(cfg, factory);
  const auto groups = configGroups(cfg);
  if (const StepRow* group = workflow::findRow(groups, id)) {
    return workflow::runGroup(phase, *group, groupCourse(*group, cfg));
  }
  return workflow::runStep(phase, id);
}

std::vector<workflow::ListedStep> configStepList() {
  return workflow::listed(configGroups(IPChangeConfig{}));
}

std::vector<StepResult> UpdateAllConfigs(const IPChangeConfig& cfg,
                                         const ssh::ExecutorFactory& factory) {
  std::vector<std::string> ids;
  for (const auto& s : allConfigSteps(cfg)) ids.push_back(s.id);
  return workflow::runAll(ids, cfg, [&](IPChangeConfig copy, std::string id) {
    return ExecuteConfigUpdate(copy, id, factory);
  });
}

// The path goes unquoted into commands run with sudo, so the caller must have checked it, as
// GetConfigFile does. "-L" follows a symbolic link and judges the file it leads to, unlike
// readFileFacts in the backup.
Result<std::string> readRegularFile(ssh::Executor& exec, std::string_view path) {
  // Only a regular file is read, and only up to what the viewer can show: a device (/dev/zero
  // named as a cluster file), a pipe or a huge file would otherwise never end or fill the
  // operator's memory. The type is asked first so the refusal names what the path is.
  auto kind = exec.Execute(fmt::format("sudo stat -L -c %F {}", path));
  if (!kind) return kind;
  // stat ends its answer with a line break, which would make both comparisons below fail.
  const std::string_view k = trimSpace(*kind);
  if (k != "regular file" && k != "regular empty file") {
    return fail(fmt::format("{} is a {}, not a regular file", path, toValidUtf8(k)),
                ErrorKind::InvalidInput);
  }
  return exec.ExecuteWith(fmt::format("sudo cat {}", path),
                          ssh::CommandOptions::WithMaxOutput(kMaxViewedFile));
}

Result<std::string> GetConfigFile(const IPChangeConfig& cfg, std::string_view server,
                                  std::string_view path, const ssh::ExecutorFactory& factory) {
  const PhaseLog log(kReadTag);
  log("读取配置文件: {} (服务器: {})", path, server);
  if (!isSafeRemotePath(path)) {
    return fail(fmt::format("invalid file path \"{}\": it must be absolute and hold only letters, "
                            "digits, '/', '-', '_' and '.', without a \"..\" segment",
                            toValidUtf8(path)),
                ErrorKind::InvalidInput);
  }
  auto exec = factory(serverConfigFor(cfg, server));
  if (!exec) {
    log("{}", messageText(Message::of("sshFailedWith", {{"detail", exec.error().text()}})));
    return fail(wrap(messageText(Message::of("sshFailed")), exec.error()));
  }
  Result<std::string> out = readRegularFile(**exec, path);
  (void)(*exec)->Close();
  if (!out) {
    log("读取文件失败: {}", out.error().text());
    return fail(wrap("读取文件失败", out.error()));
  }
  log("文件读取成功，大小: {} 字节", out->size());
  return *out;
}

}  // namespace tesk::ipchange
