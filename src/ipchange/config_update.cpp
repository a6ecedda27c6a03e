#include "ipchange/config_update.h"

#include <optional>

#include <fmt/format.h>

#include "core/rules.h"
#include "ipchange/servers.h"
#include "ipchange/step_course.h"

namespace tesk::ipchange {
namespace {

constexpr std::string_view kTag = "[配置更新]";
constexpr std::string_view kReadTag = "[配置验证]";

constexpr std::string_view kEnvConfig = "/home/env/config.ini";

// How many files of one group are rewritten at once, each over a channel of its own.
constexpr size_t kFilesAtOnce = 4;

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

ConfigUpdateStep sub(std::string id, std::string name, std::string server, std::string file,
                     const IPChangeConfig& cfg, std::string_view ipsOf) {
  const IPSet& o = cfg.oldIPs;
  const IPSet& n = cfg.newIPs;
  ConfigUpdateStep s{std::move(id),     std::move(name), std::move(server), std::move(file), {}, {},
                     std::string(ipsOf)};
  if (ipsOf == "CM") {
    s.oldVal = o.cm, s.newVal = n.cm;
  } else if (ipsOf == "SBC") {
    s.oldVal = o.sbc, s.newVal = n.sbc;
  } else {
    s.oldVal = o.proxy, s.newVal = n.proxy;
  }
  return s;
}

// Another substitution on the same file of the same server that would rewrite this one's work,
// or whose work this one would rewrite.
std::optional<Error> exchangeOn(const ConfigUpdateStep& step, const IPChangeConfig& cfg) {
  if (step.oldVal == step.newVal) return std::nullopt;
  for (const auto& other : allConfigSteps(cfg)) {
    if (other.server != step.server || other.file != step.file) continue;
    if (other.oldVal == other.newVal) continue;
    if (other.oldVal == step.oldVal && other.newVal == step.newVal) continue;
    const bool crossed = other.oldVal == step.newVal || other.newVal == step.oldVal;
    const bool sameOld = other.oldVal == step.oldVal;
    if (!crossed && !sameOld) continue;
    return Error(
        fmt::format("refused to rewrite {} on the {}: the {} addresses ({} -> {}) and the {} "
                    "addresses ({} -> {}) meet in this file ({}), so one substitution would "
                    "rewrite what the other wrote; the file was left unchanged and must be "
                    "edited by hand",
                    step.file, step.server, step.ipsOf, step.oldVal, step.newVal, other.ipsOf,
                    other.oldVal, other.newVal,
                    sameOld ? fmt::format("both replace {}", step.oldVal)
                            : fmt::format("{} is the old address of one and the new address of "
                                          "the other",
                                          other.oldVal == step.newVal ? step.newVal : step.oldVal)),
        ErrorKind::InvalidInput);
  }
  return std::nullopt;
}

bool isGroupStep(const ConfigUpdateStep& s) { return s.id.starts_with("4.2."); }

CourseStep courseStep(const ConfigUpdateStep& s, const IPChangeConfig& cfg) {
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

Phase configPhase(const ssh::ExecutorFactory& factory) {
  Phase p;
  p.tag = kTag;
  p.successMessage = Message::of("configUpdated");
  p.failureMessage = Message::of("configUpdateFailed");
  p.storeCommandBeforeConnect = true;
  p.factory = factory;
  p.find = [](const IPChangeConfig& cfg, std::string_view id) -> Found {
    for (const auto& s : allConfigSteps(cfg)) {
      if (s.id == id) return courseStep(s, cfg);
    }
    return std::unexpected(std::nullopt);
  };
  return p;
}

// A group step: the console runs it as one step; its sub-steps are the rows its table gives.
struct Group {
  std::string_view id;
  std::string_view name;
  std::string_view server;
  std::string_view key;
  std::vector<ConfigUpdateStep> (*steps)(const IPChangeConfig&);
};

constexpr Group kGroups[] = {
    {"4.1", "更新 CM 配置文件", "CM", "updateCMConfig", GetCMConfigSteps},
    {"4.2", "更新 Cluster 配置文件", "CM", "updateClusterConfig", GetClusterConfigSteps},
    {"4.3", "更新 SBC 配置文件", "SBC", "updateSBCConfig", GetSBCConfigSteps},
    {"4.4", "更新 Proxy 配置文件", "Proxy", "updateProxyConfig", GetProxyConfigSteps},
};

// A sub-step's entry in its group's report.
void tallyMember(GroupTally& tally, std::string_view id, const StepOutcome& out) {
  if (out.result.success) {
    tally.passed(fmt::format("[{}] 成功\n", id));
  } else if (out.end == StepEnd::NotConnected) {
    tally.failed(
        fmt::format("[{}] {}\n", id,
                    messageText(Message::of("sshFailedWith", {{"detail", out.error->text()}}))),
        out.error);
  } else {
    tally.failed(fmt::format("[{}] 失败: {}\n输出: {}\n", id, out.error->text(), out.result.output),
                 out.error);
  }
}

}  // namespace

std::vector<ConfigUpdateStep> GetCMConfigSteps(const IPChangeConfig& cfg) {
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

std::vector<ConfigUpdateStep> GetClusterConfigSteps(const IPChangeConfig& cfg) {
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

std::vector<ConfigUpdateStep> GetSBCConfigSteps(const IPChangeConfig& cfg) {
  return {
      sub("4.3.1", "更新 config.ini - cluster_public_ip", "SBC", std::string(kEnvConfig), cfg,
          "SBC"),
      sub("4.3.2", "更新 config.ini - public_ip", "SBC", std::string(kEnvConfig), cfg, "SBC"),
  };
}

std::vector<ConfigUpdateStep> GetProxyConfigSteps(const IPChangeConfig& cfg) {
  return {
      sub("4.4.1", "更新 config.ini - cluster_public_ip", "Proxy", std::string(kEnvConfig), cfg,
          "Proxy"),
      sub("4.4.2", "更新 config.ini - sbc_cluster_public_ip", "Proxy", std::string(kEnvConfig), cfg,
          "SBC"),
  };
}

std::vector<ConfigUpdateStep> allConfigSteps(const IPChangeConfig& cfg) {
  std::vector<ConfigUpdateStep> all;
  for (const auto& g : kGroups) {
    auto part = g.steps(cfg);
    all.insert(all.end(), part.begin(), part.end());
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

Result<std::string> substitutionCommand(const ConfigUpdateStep& step, const IPChangeConfig& cfg) {
  const std::string who = toLowerAscii(step.ipsOf);
  if (auto ok = checkIPv4(fmt::format("oldIPs.{}", who), step.oldVal); !ok) return fail(ok.error());
  if (auto ok = checkIPv4(fmt::format("newIPs.{}", who), step.newVal); !ok) return fail(ok.error());
  if (isGroupStep(step)) {
    const ClusterFiles f = clusterFiles(cfg);
    if (auto ok = checkName("clusterName", f.clusterName); !ok) return fail(ok.error());
    const bool sbcFile = step.file == f.sbcPath;
    if (auto ok = checkName(sbcFile ? "clusterSBCFile" : "clusterProxyFile",
                            sbcFile ? f.sbcFile : f.proxyFile);
        !ok) {
      return fail(ok.error());
    }
  }
  if (auto clash = exchangeOn(step, cfg)) return fail(*clash);
  return fmt::format("sudo sed -i -E '{}' {}", wholeAddressSedExpression(step.oldVal, step.newVal),
                     step.file);
}

StepResult ExecuteConfigUpdate(const IPChangeConfig& cfg, std::string_view id,
                               const ssh::ExecutorFactory& factory) {
  for (const auto& g : kGroups) {
    if (id == g.id) {
      const PhaseLog log(kTag);
      log("开始执行步骤: {}", id);
      return executeGroupConfig(g.id, g.name, g.server, g.steps(cfg), cfg, factory);
    }
  }
  return runStep(configPhase(factory), cfg, id);
}

StepResult executeGroupConfig(std::string_view groupId, std::string_view groupName,
                              std::string_view groupServer,
                              const std::vector<ConfigUpdateStep>& steps, const IPChangeConfig& cfg,
                              const ssh::ExecutorFactory& factory) {
  const PhaseLog log(kTag);
  log("执行分组步骤 {}: {} ({} 个子步骤)", groupId, groupName, steps.size());
  StepResult result =
      StepResult::begin(std::string(groupId), std::string(groupName), std::string(groupServer));
  const Phase phase = configPhase(factory);
  // Sub-steps that rewrite different files run side by side; those of one file one after another
  // in the list's order, since each rewrites the whole file in place.
  const auto outcomes = runMembers(
      steps.size(), kFilesAtOnce,
      [&](size_t a, size_t b) {
        return steps[a].server == steps[b].server && steps[a].file == steps[b].file;
      },
      [&](size_t i) {
        StepConnection connection(factory, cfg);  // closed before the file's next sub-step
        return runFound(phase, courseStep(steps[i], cfg), log, connection);
      });
  GroupTally tally;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!outcomes[i]) {
      tally.notRunOnceCancelled(steps[i].id);
      continue;
    }
    tallyMember(tally, steps[i].id, *outcomes[i]);
  }

  result.command = fmt::format("{} ({} 个配置文件)", groupName, steps.size());
  tally.complete(result, log, groupId,
                 Message::of("configUpdatesDone", {{"done", std::to_string(tally.successes)},
                                                   {"total", std::to_string(steps.size())}}),
                 fmt::format("{} 个配置更新", steps.size()));
  return result;
}

std::vector<workflow::ListedStep> configStepList() {
  std::vector<workflow::ListedStep> out;
  for (const auto& g : kGroups) {
    out.push_back({std::string(g.id), std::string(g.key), std::string(g.server), 0, "", false});
  }
  return out;
}

std::vector<StepResult> UpdateAllConfigs(const IPChangeConfig& cfg,
                                         const ssh::ExecutorFactory& factory) {
  std::vector<std::string> ids;
  for (const auto& s : allConfigSteps(cfg)) ids.push_back(s.id);
  return runAll(ids, cfg, [&](IPChangeConfig copy, std::string id) {
    return ExecuteConfigUpdate(copy, id, factory);
  });
}

Result<std::string> readRegularFile(ssh::Executor& exec, std::string_view path) {
  // Only a regular file is read, and only up to what the viewer can show: a device (/dev/zero
  // named as a cluster file), a pipe or a huge file would otherwise never end or fill the
  // operator's memory. The type is asked first so the refusal names what the path is.
  auto kind = exec.Execute(fmt::format("sudo stat -L -c %F {}", path));
  if (!kind) return kind;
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
