/*
 * Tests over SSH whether the expected services of the four servers are up, and turns the answers
 * into verdicts, summaries and JSON. ValidateAllServers runs the four Validate calls side by side;
 * each hands its fixed check list to validateServer, which opens one connection and runs the
 * checks on it. A check looks for the process or container first and goes on to portCheck only
 * when one is found. Failures travel upwards as flags and texts: one failed item fails its server,
 * one failed server fails the whole. The report is built last, from the finished results.
 */
#include "ipchange/validation.h"

#include <chrono>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/rules.h"
#include "core/side_by_side.h"
#include "core/timefmt.h"
#include "ipchange/version.h"
#include "platform/clock.h"
#include "workflow/step_course.h"

namespace tesk::ipchange {
namespace {

const workflow::PhaseLog kLog("[验证]");

// How many checks of one server run at once, each on a channel of its own; well under OpenSSH's
// default of 10 sessions per connection.
constexpr size_t kChannelsPerServer = 4;

// Reads the count that wc -l prints: "0\n" is trimmed to "0" and means nothing was found. Empty
// output counts as nothing found too, so a command that printed nothing cannot pass a check.
bool zero(const std::string& output) {
  const std::string_view t = trimSpace(output);
  return t.empty() || t == "0";
}

// A fresh check starts as not successful and without a message; only `outcome` fills these in, so
// an item that never reached it would count as failed.
ValidationCheckItem item(std::string name, std::string process, std::string ports, int minPort) {
  return {std::move(name), std::move(process), std::move(ports), minPort, false, {}, {}};
}

// `key` is the page's older name of the outcome (one for the process and the container check
// alike); `message` is the text itself, by the table's key.
void outcome(ValidationCheckItem& it, bool ok, std::string_view key, Message message) {
  it.success = ok;
  it.messageKey = key;
  it.message = messageText(message);
  // The move comes last because messageText still needs the message on the line before.
  it.messageParts = {std::move(message)};
}

// The port half shared by both checks: `grepProcess` is empty for the container check, whose
// port test ignores the program column.
bool portCheck(ssh::Executor& exec, ValidationCheckItem& it, std::string_view grepProcess,
               MessageKey notListening, MessageKey listening) {
  // For "80|443" and nginx the last filter is grep -E ':(80|443)([^0-9]|$)'. One matching line is
  // enough, so a listener on 443 alone passes. The pipeline's exit status is that of wc, so a grep
  // without a match gives the count 0 instead of a failed command; that keeps "not listening"
  // apart from "could not be checked".
  const std::string cmd =
      grepProcess.empty()
          ? fmt::format("sudo netstat -ntlp 2>/dev/null | grep -E '{}' | wc -l",
                        wholePortPattern(it.ports))
          : fmt::format("sudo netstat -ntlp 2>/dev/null | grep '{}' | grep -E '{}' | wc -l",
                        grepProcess, wholePortPattern(it.ports));
  auto out = exec.Execute(cmd);
  if (!out) {
    outcome(it, false, "portCheckFailed",
            Message::of("portCheckFailed", {{"detail", out.error().text()}}));
    kLog("{} - 端口检查失败: {}", it.name, out.error().text());
    return false;
  }
  if (zero(*out)) {
    outcome(it, false, "portNotListening", Message::of(notListening, {{"ports", it.ports}}));
    kLog("{} - 端口未监听", it.name);
    return false;
  }
  outcome(it, true, "checkPassed", Message::of(listening, {{"ports", it.ports}}));
  kLog("{} - 检查通过", it.name);
  return true;
}

// Runs one server's checks over one connection and never fails as a call: a refused connection
// becomes a failed result with no items. `checks` is taken by value because the items are moved
// out of it as they run.
ServerValidationResult validateServer(std::string_view label, const ssh::ServerConfig& server,
                                      std::vector<ValidationCheckItem> checks,
                                      bool mysqlInContainer, const ssh::ExecutorFactory& factory) {
  kLog("开始验证 {} 服务器", label);
  const Clock& clock = systemClock();
  // Two readings are taken at once: the wall time for the printed start, the steady one for the
  // duration, so that setting the system clock during a run cannot distort it.
  const ClockReading start = clock.now();
  ServerValidationResult r;
  r.serverType = label;
  r.serverName = server.publicIP;
  r.success = true;
  r.startTime = formatRfc3339(start.wall);
  // Must run on every way out, or the end time and duration stay unset. The duration is cut to
  // whole seconds: 2.9 s is stored as 2. It includes the time to connect, since `start` is read
  // before the factory is called.
  auto finish = [&] {
    r.endTime = formatRfc3339(clock.wallNow());
    r.duration =
        std::chrono::duration_cast<std::chrono::seconds>(clock.steadyNow() - start.mono).count();
  };

  auto exec = factory(server);
  if (!exec) {
    kLog("{} SSH 连接失败: {}", label, exec.error().text());
    r.success = false;
    const Message failed = Message::of("sshFailedWith", {{"detail", exec.error().text()}});
    r.summary = messageText(failed);
    r.summaryParts = {failed};
    finish();
    return r;
  }
  const size_t total = checks.size();
  // Counts the checks that succeeded, for the summary only; the server's verdict is kept
  // separately in r.success.
  int passed = 0;
  // The checks read and change nothing that another check reads: they run on parallel channels
  // of the server's one connection, their log lines in the list's order.
  std::vector<ValidationCheckItem> results(total);
  // No lock is needed: task i touches only checks[i] and results[i], and both vectors keep their
  // size while the tasks run. The executor is the one thing the tasks share.
  runSideBySide(total, kChannelsPerServer, [&](size_t i) {
    ValidationCheckItem& c = checks[i];
    // The container check is chosen by the item's display name, so renaming "MySQL" in the CM list
    // would send it to the process check without any error. The literal "mysql" is the container
    // name to look for.
    results[i] = mysqlInContainer && c.name == "MySQL"
                     ? checkDockerContainerAndPort(**exec, "mysql", std::move(c))
                     : checkProcessAndPort(**exec, std::move(c));
  });
  // r.success was set true at the start and can only be lowered here. Walking the slots by index
  // keeps the items in the list's order, whichever check ended first.
  for (auto& done : results) {
    if (done.success) {
      ++passed;
    } else {
      r.success = false;
    }
    r.items.push_back(std::move(done));
  }
  // Taken before the connection is closed, so closing does not count towards the duration. The
  // result of Close is dropped further down: the verdict is settled by then.
  finish();
  const Message validated = Message::of("serverValidated", {{"server", std::string(label)},
                                                            {"passed", std::to_string(passed)},
                                                            {"total", std::to_string(total)}});
  r.summary = messageText(validated);
  r.summaryParts = {validated};
  kLog("{}", r.summary);
  (void)(*exec)->Close();
  return r;
}

}  // namespace

// The object is assigned first because assignment replaces everything in `j`; the parts and the
// key are added to it afterwards. ordered_json keeps insertion order, so moving a line here
// changes the order of the keys in the answer.
void to_json(nlohmann::ordered_json& j, const ValidationCheckItem& v) {
  j = nlohmann::ordered_json{{"name", v.name},       {"process", v.process},
                             {"ports", v.ports},     {"minPort", v.minPort},
                             {"success", v.success}, {"message", v.message}};
  putMessageParts(j, "message", v.messageParts);
  j["messageKey"] = v.messageKey;
}

void to_json(nlohmann::ordered_json& j, const ServerValidationResult& v) {
  // Starting from array() makes a server without items, such as one that could not be reached,
  // give [] rather than null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& it : v.items) items.push_back(it);
  j = nlohmann::ordered_json{{"serverType", v.serverType},
                             {"serverName", v.serverName},
                             {"success", v.success},
                             {"items", std::move(items)},
                             {"summary", v.summary}};
  putMessageParts(j, "summary", v.summaryParts);
  j["startTime"] = v.startTime;
  j["endTime"] = v.endTime;
  j["duration"] = v.duration;
}

// Reads back the keys that to_json writes, the message's parts through messagePartsOf. A field
// added to one side has to be added to the other, or it is lost on the way.
void from_json(const nlohmann::ordered_json& j, ValidationCheckItem& v) {
  readField(j, "name", v.name);
  readField(j, "process", v.process);
  readField(j, "ports", v.ports);
  readField(j, "minPort", v.minPort);
  readField(j, "success", v.success);
  readField(j, "message", v.message);
  readField(j, "messageKey", v.messageKey);
  v.messageParts = messagePartsOf(j, "message");
}

void from_json(const nlohmann::ordered_json& j, ServerValidationResult& v) {
  readField(j, "serverType", v.serverType);
  readField(j, "serverName", v.serverName);
  readField(j, "success", v.success);
  readField(j, "items", v.items);
  readField(j, "summary", v.summary);
  v.summaryParts = messagePartsOf(j, "summary");
  readField(j, "startTime", v.startTime);
  readField(j, "endTime", v.endTime);
  readField(j, "duration", v.duration);
}

// The servers are taken as a map with whatever labels the JSON holds, while writing the result
// again keeps only the four known ones.
void from_json(const nlohmann::ordered_json& j, AllValidationResult& v) {
  readField(j, "success", v.success);
  readField(j, "servers", v.servers);
  readField(j, "summary", v.summary);
  v.summaryParts = messagePartsOf(j, "summary");
  readField(j, "report", v.report);
}

void to_json(nlohmann::ordered_json& j, const AllValidationResult& v) {
  nlohmann::ordered_json servers = nlohmann::ordered_json::object();
  // The map would give byte order (CM, Hub, Proxy, SBC); this list fixes the order as CM, SBC,
  // Proxy, Hub. A server missing from the map is left out rather than written as null, and a label
  // not listed here is not written at all.
  for (const char* key : {"CM", "SBC", "Proxy", "Hub"}) {
    auto it = v.servers.find(key);
    if (it != v.servers.end()) servers[key] = it->second;
  }
  j = nlohmann::ordered_json{
      {"success", v.success}, {"servers", std::move(servers)}, {"summary", v.summary}};
  putMessageParts(j, "summary", v.summaryParts);
  j["report"] = v.report;
}

// The second text is used as a plain substring, both on the ps line and on the program column of
// netstat, so it must occur in both; "node_expor" also matches where the longer name is cut short.
// Two items look for "java": any Java process satisfies their first half, and only the port (9004
// or 9005 against 9876) tells them apart.
std::vector<ValidationCheckItem> GetCMValidationChecks() {
  return {
      item("DM Server (Java)", "java", "9004|9005", 2),
      item("MySQL", "mysql", "3306", 1),
      item("Redis", "redis", "6379", 1),
      item("Nginx", "nginx", "80|443", 2),
      item("Prometheus", "prometheus", "9090", 1),
      item("Node Exporter", "node_expor", "9100", 1),
      item("RocketMQ (Java)", "java", "9876", 1),
      item("FRPS", "frps", "11012", 1),
      item("MinIO", "minio", "9000", 1),
  };
}

// MySQL is tested here as a process whatever the CM's layout is, since ValidateSBC passes false
// for the container choice.
std::vector<ValidationCheckItem> GetSBCValidationChecks() {
  return {
      item("Nginx", "nginx", "80|443", 2),
      item("MySQL", "mysql", "3306", 1),
      item("OpenSIPS", "opensips", "5060|5061", 2),
      item("UDP Proxy", "udpproxy", "8111", 1),
      item("Redis", "redis", "6379", 1),
      item("RTPEngine", "rtpengine", "7890|7891", 1),
      item("TURN Server", "turnserver", "11009", 1),
      item("Node Exporter", "node_expor", "9100", 1),
      item("Cluster API", "clusterapi", "8081", 1),
      item("DM Cluster (Java)", "java", "9008", 1),
  };
}

std::vector<ValidationCheckItem> GetProxyValidationChecks() {
  return {
      item("Nginx", "nginx", "80|443", 2),
      item("MySQL", "mysql", "3306", 1),
      item("NDB MGMD", "ndb_mgmd", "1186", 1),
      item("OpenSIPS", "opensips", "5060|5061", 2),
      item("RTPEngine", "rtpengine", "7890|7891", 1),
      item("Node Exporter", "node_expor", "9100", 1),
      item("Cluster API", "clusterapi", "8081", 1),
      item("DM Cluster (Java)", "java", "9008", 1),
  };
}

// The Docker item tests the daemon itself, its process and its port, and says nothing about any
// container.
std::vector<ValidationCheckItem> GetHubValidationChecks() {
  return {
      item("Nginx", "nginx", "80|443", 2),
      item("Docker", "dockerd", "2375", 1),
      item("Node Exporter", "node_expor", "9100", 1),
      item("Cluster API", "clusterapi", "8081", 1),
      item("DM Cluster (Java)", "java", "9008", 1),
  };
}

// The parentheses hold the alternatives together. Without them the colon would belong to the first
// port only and the closing test to the last, so ":80|443([^0-9]|$)" would accept :8080. The
// closing group takes either a character that is no digit or the end of the line.
std::string wholePortPattern(std::string_view ports) {
  return fmt::format(":({})([^0-9]|$)", ports);
}

// Asks for the process first and returns at once when that fails, so a port message always means
// that a matching process was seen.
ValidationCheckItem checkProcessAndPort(ssh::Executor& exec, ValidationCheckItem it) {
  kLog("检查 {} (进程: {}, 端口: {})", it.name, it.process, it.ports);
  // "grep -v grep" drops the lines of the search itself, whose command text contains the process
  // name; without it the count could be above 0 with no such process running.
  auto out = exec.Execute(fmt::format("ps -ef | grep '{}' | grep -v grep | wc -l", it.process));
  if (!out) {
    outcome(it, false, "processCheckFailed",
            Message::of("processCheckFailed", {{"detail", out.error().text()}}));
    kLog("{} - 进程检查失败: {}", it.name, out.error().text());
    return it;
  }
  if (zero(*out)) {
    outcome(it, false, "processNotRunning",
            Message::of("processNotRunning", {{"process", it.process}}));
    kLog("{} - 进程未运行", it.name);
    return it;
  }
  // The returned flag is not needed, because portCheck has already written the verdict into `it`.
  portCheck(exec, it, it.process, "portNotListening", "checkPassed");
  return it;
}

ValidationCheckItem checkDockerContainerAndPort(ssh::Executor& exec, std::string_view container,
                                                ValidationCheckItem it) {
  kLog("检查 Docker 容器 {} (端口: {})", container, it.ports);
  // The second grep also removes the heading line that docker ps prints; counting without it would
  // give 1 with no container running. The name filter matches parts of names, so "mysql" also
  // finds a container with a longer name that contains it.
  auto out = exec.Execute(
      fmt::format("sudo -i docker ps --filter name={} --filter status=running | grep {} | wc -l",
                  container, container));
  if (!out) {
    outcome(it, false, "processCheckFailed",
            Message::of("containerCheckFailed", {{"detail", out.error().text()}}));
    kLog("{} - Docker 容器检查失败: {}", it.name, out.error().text());
    return it;
  }
  if (zero(*out)) {
    outcome(it, false, "processNotRunning",
            Message::of("containerNotRunning", {{"container", std::string(container)}}));
    kLog("{} - Docker 容器未运行", it.name);
    return it;
  }
  // The program column is left out of the port test because a container's published port may be
  // held by Docker's own proxy process instead of mysql.
  portCheck(exec, it, "", "containerPortNotListening", "containerPassed");
  return it;
}

// The CM is the only server whose layout matters: its version decides whether MySQL is looked for
// as a container or as a process.
ServerValidationResult ValidateCM(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory) {
  return validateServer("CM", cfg.cmServer, GetCMValidationChecks(),
                        IsDockerDeployment(cfg.cmVersion), factory);
}

ServerValidationResult ValidateSBC(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory) {
  return validateServer("SBC", cfg.sbcServer, GetSBCValidationChecks(), false, factory);
}

ServerValidationResult ValidateProxy(const IPChangeConfig& cfg,
                                     const ssh::ExecutorFactory& factory) {
  return validateServer("Proxy", cfg.proxyServer, GetProxyValidationChecks(), false, factory);
}

ServerValidationResult ValidateHub(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory) {
  return validateServer("Hub", cfg.hubServer, GetHubValidationChecks(), false, factory);
}

AllValidationResult ValidateAllServers(const IPChangeConfig& cfg,
                                       const ssh::ExecutorFactory& factory) {
  kLog.line("开始验证所有服务器");
  AllValidationResult all;
  all.success = true;
  // The four servers at once; the log reads as if one after another, CM to Hub.
  using Validate = ServerValidationResult (*)(const IPChangeConfig&, const ssh::ExecutorFactory&);
  static constexpr std::pair<const char*, Validate> kServers[] = {
      {"CM", ValidateCM}, {"SBC", ValidateSBC}, {"Proxy", ValidateProxy}, {"Hub", ValidateHub}};
  std::vector<ServerValidationResult> results(std::size(kServers));
  // The limit equals the number of servers, so none waits for another. Each task works on its own
  // copy of the record and writes only its own slot.
  runSideBySide(std::size(kServers), std::size(kServers),
                [&](size_t i) { results[i] = kServers[i].second(IPChangeConfig(cfg), factory); });
  // Only now, with all tasks done, is the map filled; inserting from the tasks would have them
  // change one map at the same time.
  for (size_t i = 0; i < results.size(); ++i)
    all.servers[kServers[i].first] = std::move(results[i]);
  int passing = 0;
  for (const auto& [key, r] : all.servers) passing += r.success ? 1 : 0;
  // The whole passes only with all four servers passing; three of four gives a summary with 3 and
  // 4 in it and a failed verdict.
  if (passing < 4) all.success = false;
  const Message summary = Message::of(
      "validationSummary", {{"passed", std::to_string(passing)}, {"total", std::to_string(4)}});
  all.summary = messageText(summary);
  all.summaryParts = {summary};
  kLog("{}", all.summary);
  // Comes after the servers and the overall flag are set, because the report reads both. Its
  // heading carries the time at which it is made, in local time, not the start of the validation.
  all.report = validationReport(
      all, toLocalTime(std::chrono::system_clock::to_time_t(systemClock().wallNow())));
  return all;
}

// The verdict has two values here: a validation with some servers passing is Failed just as one
// with none.
workflow::Outcome outcomeOf(const AllValidationResult& validated) {
  workflow::Outcome out{
      validated.success ? workflow::ItemState::Success : workflow::ItemState::Failed,
      validated.summary,
      {},
      {},
      {},
      validated.summaryParts};
  out.report = workflow::ItemReport{validated.success, validated.summary, validated.report.en};
  return out;
}

}  // namespace tesk::ipchange
