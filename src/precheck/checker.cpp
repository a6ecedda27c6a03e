/*
 * Runs a fixed set of shell commands on a server through an ssh::Executor and turns each answer
 * into a PreCheckItem with a status and, for most outcomes, a message and the raw output.
 * RunAllChecks works through the catalogue side by side, each check filling its own slot, and then
 * derives the counts and the verdict; RunCheck runs a single one by name. Most checks are just
 * data handed to runReport, runSetting or runPresence, which differ in the status they give a
 * failed command; the others judge the output themselves. Items and results also convert to and
 * from JSON.
 */
#include "precheck/checker.h"

#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/rules.h"
#include "core/side_by_side.h"
#include "core/timefmt.h"
#include "platform/clock.h"

namespace tesk::precheck {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kSpace = " \t\n\v\f\r";

// How many checks of the server run at once, each on a channel of its own; well under OpenSSH's
// default of 10 sessions per connection.
constexpr size_t kChannelsAtOnce = 4;

// Splits at runs of blanks, so repeated or leading ones give no empty fields: " a  b" yields "a"
// and "b". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = line.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t e = line.find_first_of(kSpace, i);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(i, e - i));
    i = e;
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

void say(PreCheckItem& it, Message m) {
  // The text is made before `m` is moved into the parts; the other way round it would be built
  // from an emptied message. Setting both here keeps them in step.
  it.message = messageText(m);
  it.messageParts = {std::move(m)};
}

// Leaves the status at its default, so each check has to set one on every path it returns by.
PreCheckItem item(int id, const char* name, bool required = false) {
  PreCheckItem it;
  it.id = id;
  it.name = name;
  it.required = required;
  return it;
}

// Checks that only show what the server says.
struct Report {
  int id;
  const char* name;
  const char* command;
  MessageKey message;
  // When true, a failed command fails the whole run, since runReport then sets "error"; when
  // false, it only lowers the count of passed items.
  bool required;
};

PreCheckItem runReport(ssh::Executor& ex, const Report& r) {
  PreCheckItem it = item(r.id, r.name, r.required);
  auto out = ex.Execute(r.command);
  if (!out) {
    it.status = "error";
    it.error = out.error().text();
    return it;
  }
  it.status = "info";
  say(it, Message::of(r.message));
  it.output = std::string(trimSpace(*out));
  return it;
}

// Checks of a setting whose command ends in a fallback echo, so only an unusable connection
// makes it fail.
struct SettingProbe {
  int id;
  const char* name;
  const char* command;
  // Searched for anywhere in the output, so it must not occur in the text of the command's
  // fallback echo, or a missing setting would read as on.
  const char* marker;
  MessageKey cannotCheck;
  MessageKey on;
  MessageKey off;
};

PreCheckItem runSetting(ssh::Executor& ex, const SettingProbe& p) {
  PreCheckItem it = item(p.id, p.name);
  auto out = ex.Execute(p.command);
  if (!out) {
    // A warning is not counted as passed, but does not fail the run either.
    it.status = "warning";
    say(it, Message::of(p.cannotCheck));
    it.error = out.error().text();
    return it;
  }
  if (contains(*out, p.marker)) {
    it.status = "success";
    say(it, Message::of(p.on));
  } else {
    it.status = "info";
    say(it, Message::of(p.off));
  }
  it.output = std::string(trimSpace(*out));
  return it;
}

// Checks for an optional tool; informative whatever the answer.
struct PresenceProbe {
  int id;
  const char* name;
  const char* command;
  // Has to equal the whole trimmed output. A search for a part would not do: "not installed"
  // contains "installed".
  const char* yesWord;
  MessageKey cannotCheck;
  MessageKey yes;
  MessageKey no;
};

PreCheckItem runPresence(ssh::Executor& ex, const PresenceProbe& p) {
  PreCheckItem it = item(p.id, p.name);
  // Set before the command runs, so a failed one leaves the item informative too and it still
  // counts as passed.
  it.status = "info";
  auto out = ex.Execute(p.command);
  if (!out) {
    say(it, Message::of(p.cannotCheck));
  } else {
    say(it, Message::of(std::string(trimSpace(*out)) == p.yesWord ? p.yes : p.no));
  }
  return it;
}

}  // namespace

void to_json(ordered_json& j, const PreCheckItem& v) {
  // ordered_json keeps keys in the order they are inserted, so the sequence here is the one a
  // reader of the output sees.
  j = ordered_json{{"id", v.id}, {"name", v.name}, {"status", v.status}, {"message", v.message}};
  putMessageParts(j, "message", v.messageParts);
  j["output"] = v.output;
  j["required"] = v.required;
  j["autoFix"] = v.autoFix;
  j["fixMessage"] = v.fixMessage;
  j["error"] = v.error;
}

void from_json(const ordered_json& j, PreCheckItem& v) {
  // Starts from a fresh item, so an object used before carries no old values into this one.
  v = PreCheckItem{};
  readField(j, "id", v.id);
  readField(j, "name", v.name);
  readField(j, "status", v.status);
  readField(j, "message", v.message);
  v.messageParts = messagePartsOf(j, "message");
  readField(j, "output", v.output);
  readField(j, "required", v.required);
  readField(j, "autoFix", v.autoFix);
  readField(j, "fixMessage", v.fixMessage);
  readField(j, "error", v.error);
}

void to_json(ordered_json& j, const PreCheckResult& v) {
  ordered_json items = ordered_json::array();
  for (const auto& i : v.items) items.push_back(i);
  j = ordered_json{
      {"serverType", v.serverType}, {"serverName", v.serverName},   {"success", v.success},
      {"totalItems", v.totalItems}, {"passedItems", v.passedItems}, {"items", std::move(items)},
      {"startTime", v.startTime},   {"endTime", v.endTime},         {"duration", v.duration}};
}

// The verdict and the counts are taken as stored, not worked out again from the items.
void from_json(const ordered_json& j, PreCheckResult& v) {
  v = PreCheckResult{};
  readField(j, "serverType", v.serverType);
  readField(j, "serverName", v.serverName);
  readField(j, "success", v.success);
  readField(j, "totalItems", v.totalItems);
  readField(j, "passedItems", v.passedItems);
  readField(j, "items", v.items);
  readField(j, "startTime", v.startTime);
  readField(j, "endTime", v.endTime);
  readField(j, "duration", v.duration);
}

// Position matters: entry i fills slot i of the result, and the ids the checks set run from 1 in
// the same order. The names here repeat those the checks give their items. A new check needs
// kCheckCount raised with it: an entry too many does not compile, and one too few leaves a blank
// entry at the end for RunAllChecks to call.
const Checker::NamedCheck* Checker::catalogue() {
  static constexpr NamedCheck kCatalogue[kCheckCount] = {
      {"swap", &Checker::checkSwap},
      {"kernel", &Checker::checkKernelVersion},
      {"ubuntu", &Checker::checkUbuntuVersion},
      {"network", &Checker::checkNetwork},
      {"cpu", &Checker::checkCPU},
      {"memory", &Checker::checkMemory},
      {"ram", &Checker::checkRAMCount},
      {"disk", &Checker::checkDiskSpace},
      {"block", &Checker::checkBlockDevices},
      {"locale", &Checker::checkLanguage},
      {"sse42", &Checker::checkSSE42},
      {"sudo", &Checker::checkUserPermissions},
      {"history", &Checker::checkHistoryTimestamp},
      {"ulimit", &Checker::checkFileLimit},
      {"gui", &Checker::checkGUI},
      {"bandwidth", &Checker::checkBandwidth},
      {"secureboot", &Checker::checkSecureBoot},
      {"fstab", &Checker::checkFstab},
      {"firewall", &Checker::checkFirewall},
  };
  return kCatalogue;
}

PreCheckItem Checker::RunCheck(std::string_view name) {
  for (size_t i = 0; i < kCheckCount; ++i) {
    if (catalogue()[i].name == name) return (this->*catalogue()[i].run)();
  }
  // An unknown name is answered with an item in state "error", not a failed call, so a caller
  // handles it like any other outcome.
  PreCheckItem it;
  it.name = std::string(name);
  it.status = "error";
  it.error = fmt::format("no pre-check named \"{}\"", name);
  return it;
}

Checker::Checker(std::unique_ptr<ssh::Executor> executor, ssh::ServerConfig config)
    : executor_(std::move(executor)), config_(std::move(config)) {}

// The server's settings go both to the factory and into the Checker, which owns the executor from
// then on.
Result<Checker> NewChecker(const ssh::ServerConfig& server, const ssh::ExecutorFactory& factory) {
  auto executor = factory(server);
  if (!executor) return fail(wrap("failed to create SSH executor", executor.error()));
  return Checker(std::move(*executor), server);
}

void Checker::Close() {
  // The pointer is null once the executor has been moved out. A failure to close is dropped, as
  // nothing is left to do with the connection.
  if (executor_) (void)executor_->Close();
}

PreCheckResult Checker::RunAllChecks() {
  const Clock& clock = systemClock();
  // One reading supplies both clocks: the wall time for the start shown, the steady time for the
  // duration. Setting the system's clock during a run can therefore make endTime minus startTime
  // differ from `duration`.
  const ClockReading started = clock.now();
  PreCheckResult r;
  r.serverType = config_.type;
  r.serverName = fmt::format("{} ({})", config_.type, config_.publicIP);
  r.startTime = formatRfc3339(started.wall);
  r.totalItems = kCheckCount;

  // The checks only read, and none reads what another writes: they run on parallel channels of
  // the one connection, their items (and any log lines) in the catalogue's order.
  r.items.resize(kCheckCount);
  // The items were sized beforehand, so each task assigns an element of its own and no lock is
  // needed; appending from the tasks would race. The loop that follows reads the slots and relies
  // on all tasks having ended by the time this returns.
  runSideBySide(kCheckCount, kChannelsAtOnce,
                [&](size_t i) { r.items[i] = (this->*catalogue()[i].run)(); });

  // Only a required item in state "error" fails the run. With 17 items in "success" or "info", one
  // warning and one optional error, passedItems is 17 of 19 and success stays true.
  r.success = true;
  for (const auto& i : r.items) {
    if (i.status == "success" || i.status == "info") ++r.passedItems;
    if (i.required && i.status == "error") r.success = false;
  }
  r.endTime = formatRfc3339(clock.wallNow());
  // Cut to whole seconds: a run of 2.9 s is recorded as 2.
  r.duration = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.steadyNow() - started.mono).count());
  return r;
}

PreCheckItem Checker::checkSwap() {
  PreCheckItem it = item(1, "swap", true);
  // The second column of the swap line is its total, and exactly "0" means swap is off. Swap in
  // use gives just a warning, so this required check fails the run only when the command itself
  // fails.
  auto out = executor_->Execute("free | grep -i swap | awk '{print $2}'");
  if (!out) {
    it.status = "error";
    it.error = out.error().text();
    return it;
  }
  const std::string total = std::string(trimSpace(*out));
  if (total == "0") {
    it.status = "success";
    say(it, Message::of("swapOff"));
    it.output = "Total swap: 0";
  } else {
    it.status = "warning";
    say(it, Message::of("swapOn"));
    it.output = fmt::format("Total swap: {} KB", total);
  }
  return it;
}

PreCheckItem Checker::checkKernelVersion() {
  return runReport(*executor_, {2, "kernel", "uname -r", "kernelVersion", false});
}

PreCheckItem Checker::checkUbuntuVersion() {
  return runReport(*executor_, {3, "ubuntu", "cat /etc/issue | head -n 1", "systemVersion", false});
}

PreCheckItem Checker::checkNetwork() {
  // Keeps the numbered line that heads each interface and its IPv4 addresses; the blank after
  // "inet" leaves "inet6" lines out.
  return runReport(*executor_, {4, "network", "ip addr show | grep -E 'inet |^[0-9]+:'",
                                "networkInterfaces", false});
}

PreCheckItem Checker::checkCPU() {
  return runReport(*executor_, {5, "cpu", "lscpu | grep -E 'CPU\\(s\\)|Model name|Architecture'",
                                "cpuInfo", false});
}

PreCheckItem Checker::checkMemory() {
  // Required, yet no minimum is applied: the amounts are shown for the operator to judge, and only
  // a failed command counts against the run.
  return runReport(*executor_, {6, "memory", "free -h", "memoryInfo", true});
}

PreCheckItem Checker::checkRAMCount() {
  return runReport(*executor_, {7, "ram", "grep -c '^Mem' /proc/meminfo", "ramEntries", false});
}

// Turns the text of `df -h` into messages, the root file system first and then other disks in df's
// order. The columns are device, size, used, available, usage and mount point, so "/dev/sda1 50G
// 20G 30G 40% /" becomes a systemDisk with total 50G and usage 40%. The heading also has enough
// fields, but drops out because "Filesystem" is no /dev/ path and its sixth field is "Mounted".
// The result is never empty, as noMountedDisk stands in when no other disk is found.
std::vector<Message> diskEntries(const std::string& dfOutput) {
  std::vector<Message> system, mounted;
  std::string_view rest = dfOutput;
  while (true) {
    auto nl = rest.find('\n');
    // Without a further newline `nl` is npos and substr takes all that remains, so a last line
    // lacking its line end is still handled before the loop stops.
    std::string_view line = rest.substr(0, nl);
    auto f = fields(line);
    if (f.size() >= 6) {
      std::string_view fs = f[0];
      bool virtualFs = false;
      for (std::string_view skip : {"tmpfs", "devtmpfs", "udev", "overlay", "shm"}) {
        // Compared by prefix and before the mount point is looked at, so a root on an overlay, as
        // in a container, gives no systemDisk entry.
        virtualFs = virtualFs || fs.starts_with(skip);
      }
      if (!virtualFs) {
        // The root counts whatever its device is called; other mounts need a device under /dev/,
        // and loop devices, which hold mounted image files, are left out.
        if (f[5] == "/") {
          system.push_back(Message::of("systemDisk", {{"total", std::string(f[1])},
                                                      {"used", std::string(f[2])},
                                                      {"free", std::string(f[3])},
                                                      {"usage", std::string(f[4])}}));
        } else if (fs.starts_with("/dev/") && !contains(fs, "/dev/loop")) {
          mounted.push_back(Message::of("mountedDisk", {{"mount", std::string(f[5])},
                                                        {"total", std::string(f[1])},
                                                        {"used", std::string(f[2])},
                                                        {"free", std::string(f[3])},
                                                        {"usage", std::string(f[4])}}));
        }
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (mounted.empty()) mounted.push_back(Message::of("noMountedDisk"));
  system.insert(system.end(), mounted.begin(), mounted.end());
  return system;
}

// Gives the same text checkDiskSpace puts in its item's message, as both are built from
// diskEntries.
std::string diskSummary(const std::string& dfOutput) { return messageText(diskEntries(dfOutput)); }

PreCheckItem Checker::checkDiskSpace() {
  PreCheckItem it = item(8, "disk", true);
  auto out = executor_->Execute("df -h");
  if (!out) {
    it.status = "error";
    it.error = out.error().text();
    return it;
  }
  it.status = "info";
  // Set directly because `say` holds a single message and there may be several here. The text is
  // derived from the parts, so they come first.
  it.messageParts = diskEntries(*out);
  it.message = messageText(it.messageParts);
  it.output = std::string(trimSpace(*out));
  return it;
}

PreCheckItem Checker::checkBlockDevices() {
  return runReport(*executor_, {9, "block", "lsblk", "blockDevices", false});
}

PreCheckItem Checker::checkLanguage() {
  PreCheckItem it = item(10, "locale", true);
  auto out = executor_->Execute("locale | grep UTF-8");
  std::string text = out ? std::string(trimSpace(*out)) : std::string();
  // A failed command and an empty answer give the same item, and as the check is required, either
  // one fails the run. The command's own error text is not kept.
  if (!out || text.empty()) {
    it.status = "error";
    say(it, Message::of("localeNotUtf8"));
    it.error = "Required UTF-8 locale";
    return it;
  }
  it.status = "success";
  say(it, Message::of("localeUtf8"));
  it.output = std::move(text);
  return it;
}

PreCheckItem Checker::checkSSE42() {
  PreCheckItem it = item(11, "sse42", true);
  // The flag is listed once for each logical processor, so one match is enough. The pipeline's
  // exit status is that of `head`, so a processor without the flag shows up as empty output, which
  // is why emptiness is tested as well.
  auto out = executor_->Execute("grep -o 'sse4_2' /proc/cpuinfo | head -n 1");
  if (!out || std::string(trimSpace(*out)).empty()) {
    it.status = "error";
    say(it, Message::of("sse42No"));
    it.error = "SSE4.2 required";
    return it;
  }
  it.status = "success";
  say(it, Message::of("sse42Yes"));
  it.output = "sse4_2";
  return it;
}

PreCheckItem Checker::checkUserPermissions() {
  // Asks about one fixed account named in the command, whichever user the connection logged in as.
  return runSetting(*executor_,
                    {12, "sudo", "sudo -lU velmora 2>/dev/null | grep NOPASSWD || echo 'not found'",
                     "NOPASSWD", "sudoUnknown", "sudoOn", "sudoOff"});
}

PreCheckItem Checker::checkHistoryTimestamp() {
  return runSetting(*executor_,
                    {13, "history", "grep HISTTIMEFORMAT /etc/profile || echo 'not set'",
                     "HISTTIMEFORMAT", "historyUnknown", "historyOn", "historyOff"});
}

PreCheckItem Checker::checkFileLimit() {
  // Reads what the file configures, not the limit in force in the session that runs the command.
  return runSetting(
      *executor_, {14, "ulimit", "grep 'nofile 65535' /etc/security/limits.conf || echo 'not set'",
                   "nofile 65535", "ulimitUnknown", "ulimitOn", "ulimitOff"});
}

PreCheckItem Checker::checkGUI() {
  return runPresence(
      *executor_, {15, "gui", "command -v startx >/dev/null 2>&1 && echo 'yes' || echo 'no'", "yes",
                   "guiUnknown", "guiYes", "guiNo"});
}

PreCheckItem Checker::checkBandwidth() {
  // Looks only for the tool; no bandwidth is measured.
  return runPresence(
      *executor_,
      {16, "bandwidth",
       "command -v speedtest-cli >/dev/null 2>&1 && echo 'installed' || echo 'not installed'",
       "installed", "speedtestUnknown", "speedtestYes", "speedtestNo"});
}

PreCheckItem Checker::checkSecureBoot() {
  PreCheckItem it = item(17, "secureboot");
  auto out = executor_->Execute("mokutil --sb-state 2>/dev/null || echo 'not available'");
  if (!out) {
    it.status = "info";
    say(it, Message::of("secureBootUnknown"));
    return it;
  }
  // The fallback text counts like "disabled", so a server where mokutil is missing or fails passes
  // this check.
  if (contains(*out, "SecureBoot disabled") || contains(*out, "not available")) {
    it.status = "success";
    say(it, Message::of("secureBootOff"));
  } else if (contains(*out, "SecureBoot enabled")) {
    it.status = "warning";
    say(it, Message::of("secureBootOn"));
  } else {
    // Any other answer is not judged; the output kept below lets the operator read what mokutil
    // said.
    it.status = "info";
    say(it, Message::of("secureBootUndetermined"));
  }
  it.output = std::string(trimSpace(*out));
  return it;
}

PreCheckItem Checker::checkFstab() {
  return runReport(*executor_, {18, "fstab", "cat /etc/fstab", "fstabContent", false});
}

PreCheckItem Checker::checkFirewall() {
  PreCheckItem it = item(19, "firewall");
  // Set ahead of the command, so a failed one stays informative, with its error text recorded. The
  // item passes whether the firewall is on, off or not installed; the state itself is found only
  // in the output.
  it.status = "info";
  auto out = executor_->Execute("ufw status 2>/dev/null || echo 'ufw not installed'");
  if (!out) {
    say(it, Message::of("firewallUnknown"));
    it.error = out.error().text();
    return it;
  }
  say(it, Message::of("firewallState"));
  it.output = std::string(trimSpace(*out));
  return it;
}

}  // namespace tesk::precheck
