// The 19-check catalogue over recorded command outputs.
#include "precheck/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "unit/support/fake_executor.h"
#include "unit/support/recorded_server.h"

using nlohmann::ordered_json;
using namespace tesk;
using namespace tesk::precheck;
using namespace tesk::testing;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

namespace {

// The position gives the check's id: entry i belongs to check i + 1, and the tests below index by
// that rule. Adding or moving a command shifts the ids they use. The texts are compared with what
// the checker sends and also select the scripted replies, so they must match to the character.
const std::vector<std::string> kCommands = {
    "free | grep -i swap | awk '{print $2}'",
    "uname -r",
    "cat /etc/issue | head -n 1",
    "ip addr show | grep -E 'inet |^[0-9]+:'",
    "lscpu | grep -E 'CPU\\(s\\)|Model name|Architecture'",
    "free -h",
    "grep -c '^Mem' /proc/meminfo",
    "df -h",
    "lsblk",
    "locale | grep UTF-8",
    "grep -o 'sse4_2' /proc/cpuinfo | head -n 1",
    "sudo -lU velmora 2>/dev/null | grep NOPASSWD || echo 'not found'",
    "grep HISTTIMEFORMAT /etc/profile || echo 'not set'",
    "grep 'nofile 65535' /etc/security/limits.conf || echo 'not set'",
    "command -v startx >/dev/null 2>&1 && echo 'yes' || echo 'no'",
    "command -v speedtest-cli >/dev/null 2>&1 && echo 'installed' || echo 'not installed'",
    "mokutil --sb-state 2>/dev/null || echo 'not available'",
    "cat /etc/fstab",
    "ufw status 2>/dev/null || echo 'ufw not installed'",
};

// The user name has to agree with the one in the sudo command of kCommands and in the sudo
// messages expected below; the type and address reappear in the result's serverName.
ssh::ServerConfig cm() {
  ssh::ServerConfig s;
  s.type = "cm";
  s.publicIP = "203.0.113.11";
  s.sshPort = 1022;
  s.sshUser = "velmora";
  s.sshPassword = "not-a-real-password";
  return s;
}

// What one run leaves behind: the result, the commands the fake connection received, and how often
// it was closed.
struct CheckRun {
  PreCheckResult result;
  std::vector<std::string> sent;
  int closes = 0;
};

// Runs the full catalogue over a scripted connection. The script is shared with the executor,
// which the checker takes over, so it can still be asked for its commands and closes afterwards.
// They are read after Close so that this close is counted. With dropAfter at -1 the connection is
// not dropped; at 0 it is gone before the first command.
CheckRun runChecks(Handler handler, int dropAfter = -1) {
  auto script = std::make_shared<FakeScript>();
  script->handler = std::move(handler);
  script->dropAfter = dropAfter;
  Checker checker(std::make_unique<FakeExecutor>(script, cm().publicIP), cm());
  CheckRun r;
  r.result = checker.RunAllChecks();
  checker.Close();
  r.sent = script->commands();
  r.closes = script->closedCount();
  return r;
}

// Finds an item by its id rather than its position. The returned reference points into r, so r has
// to outlive it.
const PreCheckItem& itemNo(const PreCheckResult& r, int id) {
  // Static, since the function returns a reference and needs an object that still exists after the
  // call. A missing id is recorded as a failure, and the caller then goes on comparing with this
  // empty item instead of crashing.
  static const PreCheckItem none;
  for (const auto& i : r.items) {
    if (i.id == id) return i;
  }
  ADD_FAILURE() << "no item " << id;
  return none;
}

struct Expected {
  int id;
  const char* name;
  const char* status;
  std::string message;
  std::string output;
  bool required;
  std::string error;
};

// Compares every field the cases spell out and, for all of them alike, that no automatic fix is
// offered. The trace puts the check's name on each failure, since callers go through many items
// with the same lines.
void expectItem(const PreCheckItem& got, const Expected& e) {
  SCOPED_TRACE(e.name);
  EXPECT_EQ(got.id, e.id);
  EXPECT_EQ(got.name, e.name);
  EXPECT_EQ(got.status, e.status);
  EXPECT_EQ(got.message, e.message);
  EXPECT_EQ(got.output, e.output);
  EXPECT_EQ(got.required, e.required);
  EXPECT_FALSE(got.autoFix);
  EXPECT_EQ(got.fixMessage, "");
  EXPECT_EQ(got.error, e.error);
}

TEST(Checker, HealthyServerYieldsTheWholeCatalogueInOrder) {
  CheckRun r = runChecks(table(healthyReplies()));
  // The checks run side by side, so their commands go out in any order; the items keep theirs.
  EXPECT_THAT(r.sent, UnorderedElementsAreArray(kCommands))
      << "one command per check, sent unchanged";
  EXPECT_EQ(r.closes, 1);

  const auto& h = healthyReplies();
  // Gives the expected output of check i, counted from 1: its recorded reply with blanks and
  // newlines cut from both ends. Inner line breaks stay, so a table such as the df listing keeps
  // its rows.
  auto out = [&](int i) {
    std::string s = *h.at(kCommands[i - 1]);
    s.erase(0, s.find_first_not_of(" \n"));
    s.erase(s.find_last_not_of(" \n") + 1);
    return s;
  };
  // The outputs differ in kind: some checks pass on their trimmed reply, swap writes its own line,
  // and the gui and bandwidth checks leave the output empty although their commands replied.
  const std::vector<Expected> expected = {
      {1, "swap", "success", "Swap已关闭", "Total swap: 0", true, ""},
      {2, "kernel", "info", "内核版本", "6.1.0-18-amd64", false, ""},
      {3, "ubuntu", "info", "系统版本", "Debian GNU/Linux 12 \\n \\l", false, ""},
      {4, "network", "info", "网络接口信息", out(4), false, ""},
      {5, "cpu", "info", "CPU信息", out(5), false, ""},
      {6, "memory", "info", "内存信息", out(6), true, ""},
      {7, "ram", "info", "RAM条目数", "3", false, ""},
      {8, "disk", "info",
       "系统盘 / : 总计=40G 已用=8.2G 可用=30G 使用率=22% | "
       "挂载盘 /boot/efi : 总计=124M 已用=12M 可用=113M 使用率=10%",
       out(8), true, ""},
      {9, "block", "info", "块设备树", out(9), false, ""},
      {10, "locale", "success", "语言环境为UTF-8编码", out(10), true, ""},
      {11, "sse42", "success", "CPU支持SSE4.2", "sse4_2", true, ""},
      {12, "sudo", "success", "用户velmora拥有NOPASSWD权限", "(ALL) NOPASSWD: ALL", false, ""},
      {13, "history", "success", "历史命令显示时间已开启", out(13), false, ""},
      {14, "ulimit", "success", "文件打开数限制已解除", out(14), false, ""},
      {15, "gui", "info", "系统不支持可视化界面", "", false, ""},
      {16, "bandwidth", "info", "speedtest-cli未安装", "", false, ""},
      {17, "secureboot", "success", "安全启动未开启或已禁用", "not available", false, ""},
      {18, "fstab", "info", "fstab内容", out(18), false, ""},
      {19, "firewall", "info", "防火墙状态", "ufw not installed", false, ""},
  };
  // Ends the test when the count is wrong, because the loop reads both lists at the same index.
  ASSERT_EQ(r.result.items.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) expectItem(r.result.items[i], expected[i]);

  EXPECT_EQ(r.result.serverType, "cm");
  EXPECT_EQ(r.result.serverName, "cm (203.0.113.11)");
  EXPECT_TRUE(r.result.success);
  EXPECT_EQ(r.result.totalItems, 19);
  EXPECT_EQ(r.result.passedItems, 19) << "info counts as passed";
  EXPECT_EQ(r.result.duration, 0) << "a run shorter than a second";
  // Seconds without a fraction, followed by a numeric offset or Z.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z))");
  EXPECT_TRUE(std::regex_match(r.result.startTime, stamp)) << r.result.startTime;
  EXPECT_TRUE(std::regex_match(r.result.endTime, stamp)) << r.result.endTime;
  // Comparing as text works because both stamps have the same fixed-width form, largest unit
  // first, so with an equal offset the text order is the time order.
  EXPECT_LE(r.result.startTime, r.result.endTime);
}

TEST(Checker, DiskMessageFromDfOutput) {
  const std::string header = "Filesystem      Size  Used Avail Use% Mounted on\n";
  struct Case {
    const char* name;
    std::string df;
    std::string message;
  };
  // The closing text when there is no disk besides the root one. It also stands alone when no root
  // line is usable, as with an overlay root or empty output.
  const std::string noExtra = "未检测到额外挂载盘（已跳过）";
  // The root disk comes first wherever df lists it, and the other disks follow in df's order: with
  // /data2, / and /data1 in the listing, the message gives /, /data2, /data1. Loop devices, tmpfs
  // and a network export are left out. A row needs all its columns on one line, so a wrapped name
  // loses its disk.
  const std::vector<Case> cases = {
      {"only the root filesystem", header + "/dev/sda1  50G  10G  38G  21% /\n",
       "系统盘 / : 总计=50G 已用=10G 可用=38G 使用率=21% | " + noExtra},
      {"loop devices and tmpfs are not disks",
       header + "/dev/sda1  50G  10G  38G  21% /\n"
                "/dev/loop0  56M  56M     0 100% /snap/core18/2128\n"
                "/dev/loop12 92M  92M     0 100% /snap/lxd/24061\n"
                "tmpfs      2.0G    0  2.0G   0% /dev/shm\n"
                "devtmpfs   1.9G    0  1.9G   0% /dev\n"
                "shm         64M    0   64M   0% /dev/shm2\n",
       "系统盘 / : 总计=50G 已用=10G 可用=38G 使用率=21% | " + noExtra},
      {"an overlay root leaves only the no-disk text",
       header + "overlay  100G  20G  80G  20% /\ntmpfs 64M 0 64M 0% /dev\n", noExtra},
      {"extra disks follow the system disk in output order",
       header + "/dev/nvme1n1  1.8T  1.2T  600G  67% /data2\n"
                "/dev/mapper/vg-root  30G  5G  25G  17% /\n"
                "/dev/sdb1  500G  100G  400G  20% /data1\n",
       "系统盘 / : 总计=30G 已用=5G 可用=25G 使用率=17% | "
       "挂载盘 /data2 : 总计=1.8T 已用=1.2T 可用=600G 使用率=67% | "
       "挂载盘 /data1 : 总计=500G 已用=100G 可用=400G 使用率=20%"},
      {"a mount point with a blank is cut at the blank",
       header + "/dev/sda1  50G  10G  38G  21% /\n/dev/sdc1  10G  1G  9G  10% /mnt/my disk\n",
       "系统盘 / : 总计=50G 已用=10G 可用=38G 使用率=21% | "
       "挂载盘 /mnt/my : 总计=10G 已用=1G 可用=9G 使用率=10%"},
      {"a filesystem name that wraps onto its own line is skipped",
       header + "/dev/mapper/very-long-volume-name\n   30G  5G  25G  17% /\n", noExtra},
      {"a network filesystem is not a local disk",
       header + "/dev/sda1 50G 10G 38G 21% /\nnas:/export  1T  1G  1T  1% /mnt/nas\n",
       "系统盘 / : 总计=50G 已用=10G 可用=38G 使用率=21% | " + noExtra},
      {"empty output", "", noExtra},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser is tried directly first and then through a whole run, so a failure shows whether
    // the parsing or the check around it is at fault.
    EXPECT_EQ(diskSummary(c.df), c.message);
    CheckRun r = runChecks(healthyWith({{"df -h", c.df}}));
    const auto& disk = itemNo(r.result, 8);
    EXPECT_EQ(disk.status, "info") << "whatever the usage";
    EXPECT_EQ(disk.message, c.message);
    // One part an entry, each by its key, joined as the message joins them.
    EXPECT_EQ(disk.messageParts, diskEntries(c.df));
    EXPECT_EQ(messageText(disk.messageParts), c.message);
    // Separators plus one gives the number of entries: the case with two extra disks has two
    // separators and so three parts, while the bare no-disk text has none and is one part.
    size_t entries = 1;
    for (size_t at = c.message.find(" | "); at != std::string::npos;
         at = c.message.find(" | ", at + 1)) {
      ++entries;
    }
    EXPECT_EQ(disk.messageParts.size(), entries);
    // The last part tells whether an extra disk was found: either the notice that there is none or
    // the last mounted disk. The root disk's own part is never last.
    EXPECT_EQ(disk.messageParts.back().key,
              c.message.ends_with(noExtra) ? "noMountedDisk" : "mountedDisk");
  }
  // The loop compares the parts with diskEntries itself, so the keys and value names are pinned
  // here against literals.
  const auto parts =
      diskEntries(header + "/dev/sda1  50G  10G  38G  21% /\n/dev/sdb1 1T 1G 1T 1% /d\n");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0],
            Message::of("systemDisk",
                        {{"total", "50G"}, {"used", "10G"}, {"free", "38G"}, {"usage", "21%"}}));
  // A mounted disk carries its mount point as an additional first value; the system disk has no
  // such value, as its place is always the root.
  EXPECT_EQ(
      parts[1],
      Message::of(
          "mountedDisk",
          {{"mount", "/d"}, {"total", "1T"}, {"used", "1G"}, {"free", "1T"}, {"usage", "1%"}}));
}

TEST(Checker, SwapLocaleAndProcessorRules) {
  const std::string swap = kCommands[0], locale = kCommands[9], sse = kCommands[10];
  // Here success and passed describe the whole run, while item describes only the check whose
  // reply was replaced.
  struct Case {
    const char* name;
    std::string command;
    Result<std::string> reply;
    int id;
    Expected item;
    bool success;
    int passed;
  };
  // A run fails only through an error on a required check. Swap left on is a required check with a
  // mere warning, and an unreadable fstab is an error on an optional one, so both runs still
  // succeed. Either way the check is not counted as passed, which leaves 18 of 19.
  const std::vector<Case> cases = {
      {"swap off",
       swap,
       "0\n",
       1,
       {1, "swap", "success", "Swap已关闭", "Total swap: 0", true, ""},
       true,
       19},
      {"swap on",
       swap,
       "2097148\n",
       1,
       {1, "swap", "warning", "Swap未关闭，建议关闭", "Total swap: 2097148 KB", true, ""},
       true,
       18},
      {"swap line missing",
       swap,
       "",
       1,
       {1, "swap", "warning", "Swap未关闭，建议关闭", "Total swap:  KB", true, ""},
       true,
       18},
      {"swap unreadable",
       swap,
       fail(commandFailed("free: not found", 127)),
       1,
       {1, "swap", "error", "", "", true, commandFailed("free: not found", 127).text()},
       false,
       18},
      {"locale without UTF-8",
       locale,
       fail(commandFailed()),
       10,
       {10, "locale", "error", "语言环境不是UTF-8编码", "", true, "Required UTF-8 locale"},
       false,
       18},
      {"locale blank",
       locale,
       " \n",
       10,
       {10, "locale", "error", "语言环境不是UTF-8编码", "", true, "Required UTF-8 locale"},
       false,
       18},
      {"no SSE4.2",
       sse,
       "",
       11,
       {11, "sse42", "error", "CPU不支持SSE4.2", "", true, "SSE4.2 required"},
       false,
       18},
      {"SSE4.2 unreadable",
       sse,
       fail(commandFailed()),
       11,
       {11, "sse42", "error", "CPU不支持SSE4.2", "", true, "SSE4.2 required"},
       false,
       18},
      {"unreadable mount table spoils nothing",
       kCommands[17],
       fail(commandFailed("denied")),
       18,
       {18, "fstab", "error", "", "", false, commandFailed("denied").text()},
       true,
       18},
      {"memory unreadable is required",
       kCommands[5],
       fail(commandFailed()),
       6,
       {6, "memory", "error", "", "", true, commandFailed().text()},
       false,
       18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only one reply is replaced and the other eighteen stay healthy, so any change in the success
    // flag or the count comes from this check.
    CheckRun r = runChecks(healthyWith({{c.command, c.reply}}));
    expectItem(itemNo(r.result, c.id), c.item);
    EXPECT_EQ(r.result.success, c.success);
    EXPECT_EQ(r.result.passedItems, c.passed);
    EXPECT_EQ(r.result.items.size(), 19u);
  }
}

TEST(Checker, ProbesSecureBootAndFirewall) {
  // A failure of the connection rather than of the command, for the cases where a check cannot get
  // its answer.
  const Error lost("failed to create session: ssh: connection closed", ErrorKind::NotConnected);
  struct Case {
    const char* name;
    int id;
    Result<std::string> reply;
    const char* status;
    std::string message;
    std::string output;
    std::string error;
  };
  // Checks that cannot get an answer do not all report it alike: sudo gives a warning with the
  // error text, the firewall stays at info but keeps the text, and secure boot and the speed test
  // stay at info and drop it. Probes that print a fixed word are matched whole, so "yes please"
  // does not count as yes.
  const std::vector<Case> cases = {
      {"mokutil absent", 17, "not available\n", "success", "安全启动未开启或已禁用",
       "not available", ""},
      {"secure boot disabled", 17, "SecureBoot disabled\n", "success", "安全启动未开启或已禁用",
       "SecureBoot disabled", ""},
      {"secure boot enabled", 17, "SecureBoot enabled\n", "warning", "安全启动已开启",
       "SecureBoot enabled", ""},
      {"secure boot unknown", 17, "EFI variables are not supported on this system\n", "info",
       "无法确定安全启动状态", "EFI variables are not supported on this system", ""},
      {"secure boot not checkable", 17, fail(lost), "info", "无法检查安全启动状态", "", ""},
      {"ufw missing", 19, "ufw not installed\n", "info", "防火墙状态", "ufw not installed", ""},
      {"ufw active", 19, "Status: active\n\nTo   Action  From\n22   ALLOW   Anywhere\n", "info",
       "防火墙状态", "Status: active\n\nTo   Action  From\n22   ALLOW   Anywhere", ""},
      {"ufw not checkable", 19, fail(lost), "info", "无法检查防火墙状态", "", lost.text()},
      {"no password-free sudo", 12, "not found\n", "info",
       "用户velmora可能不存在或没有NOPASSWD权限", "not found", ""},
      {"sudo not checkable", 12, fail(lost), "warning", "无法检查用户权限", "", lost.text()},
      {"history times off", 13, "not set\n", "info", "历史命令显示时间未开启", "not set", ""},
      {"file limit off", 14, "not set\n", "info", "文件打开数限制未解除", "not set", ""},
      {"graphical interface", 15, "yes\n", "info", "系统支持可视化界面", "", ""},
      {"yes-word must be exact", 15, "yes please\n", "info", "系统不支持可视化界面", "", ""},
      {"speed test installed", 16, "installed\n", "info", "speedtest-cli已安装（跳过实际测试）", "",
       ""},
      {"speed test not checkable", 16, fail(lost), "info", "无法检查speedtest-cli", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id picks the command to replace, by the rule that entry i of kCommands belongs to check
    // i + 1.
    CheckRun r = runChecks(healthyWith({{kCommands[c.id - 1], c.reply}}));
    const auto& it = itemNo(r.result, c.id);
    EXPECT_EQ(it.status, c.status);
    EXPECT_EQ(it.message, c.message);
    EXPECT_EQ(it.output, c.output);
    EXPECT_EQ(it.error, c.error);
    EXPECT_FALSE(it.required);
    EXPECT_TRUE(r.result.success) << "none of these checks is required";
  }
}

TEST(Checker, ConnectionDroppedMidRunFailsEveryLaterCheckInItsOwnWay) {
  // The connection is lost for checks 8 to 19: their commands fail as a closed connection's do.
  const std::string lost = "failed to create session: ssh: connection closed";
  // The loss is scripted per command rather than with dropAfter, because the checks run side by
  // side: a drop after seven commands would not say which seven got through. Index 7 is check 8,
  // so twelve commands fail.
  std::map<std::string, Result<std::string>> dropped;
  for (size_t i = 7; i < std::size(kCommands); ++i) {
    dropped.emplace(kCommands[i], std::unexpected(Error(lost, ErrorKind::NotConnected)));
  }
  CheckRun r = runChecks(healthyWith(dropped));
  ASSERT_EQ(r.result.items.size(), 19u) << "a failing check never stops the run";
  // The checks after the loss still send their commands; the run does not stop asking once one has
  // failed.
  EXPECT_EQ(r.sent.size(), 19u);
  // Locale and SSE4.2 report their own fixed requirement as the error, so the lost connection does
  // not show in them, while disk, block and fstab hand on the connection's text.
  const std::vector<Expected> later = {
      {8, "disk", "error", "", "", true, lost},
      {9, "block", "error", "", "", false, lost},
      {10, "locale", "error", "语言环境不是UTF-8编码", "", true, "Required UTF-8 locale"},
      {11, "sse42", "error", "CPU不支持SSE4.2", "", true, "SSE4.2 required"},
      {12, "sudo", "warning", "无法检查用户权限", "", false, lost},
      {13, "history", "warning", "无法检查历史命令配置", "", false, lost},
      {14, "ulimit", "warning", "无法检查文件限制配置", "", false, lost},
      {15, "gui", "info", "无法检测可视化界面", "", false, ""},
      {16, "bandwidth", "info", "无法检查speedtest-cli", "", false, ""},
      {17, "secureboot", "info", "无法检查安全启动状态", "", false, ""},
      {18, "fstab", "error", "", "", false, lost},
      {19, "firewall", "info", "无法检查防火墙状态", "", false, lost},
  };
  for (const auto& e : later) expectItem(itemNo(r.result, e.id), e);
  for (int id = 1; id <= 7; ++id) {
    EXPECT_NE(itemNo(r.result, id).status, "error") << "check " << id << " ran before the drop";
  }
  // Checks 8, 10 and 11 are required and in error, and one of them would be enough to fail the
  // run.
  EXPECT_FALSE(r.result.success);
  // Checks 1-7 and the four "info" probes pass; errors and warnings do not.
  EXPECT_EQ(r.result.passedItems, 7 + 4);
  EXPECT_EQ(r.closes, 1);

  // Dropped before the first check, the report checks fail as well.
  CheckRun early = runChecks(table(healthyReplies()), 0);
  // The ids left out are those that do not turn a failure into an error: 12, 13 and 14 warn, and
  // 15, 16, 17 and 19 stay at info. Those last four are the only ones counted as passed below.
  for (int id : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 18}) {
    EXPECT_EQ(itemNo(early.result, id).status, "error") << id;
  }
  EXPECT_EQ(early.result.passedItems, 4);
}

TEST(Checker, NewCheckerWrapsTheConnectionError) {
  FakeFleet fleet;
  fleet.unreachable("203.0.113.11",
                    "failed to dial: dial tcp 203.0.113.11:1022: connect: "
                    "connection refused");
  auto c = NewChecker(cm(), fleet.factory());
  ASSERT_FALSE(c.has_value());
  // The prefix is put before the connection's own text, which stays whole behind it.
  EXPECT_EQ(c.error().text(),
            "failed to create SSH executor: failed to dial: dial tcp 203.0.113.11:1022: "
            "connect: connection refused");
  // Wrapping changes the text but must keep the kind, so that callers can still tell a refused
  // connection from other failures.
  EXPECT_EQ(c.error().kind(), ErrorKind::ConnectionRefused);

  // The same address now answers, so the second attempt differs from the first only in the server
  // being there.
  fleet.add("203.0.113.11", table(healthyReplies()));
  auto ok = NewChecker(cm(), fleet.factory());
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->RunAllChecks().success);
  ok->Close();
  // Counted while ok still exists, so its destructor has no part in the number.
  EXPECT_EQ(fleet.script("203.0.113.11").closedCount(), 1);
}

TEST(Checker, RecordsTravelWithEveryKeyInOrder) {
  // A failed swap check has no message, while the kernel check after it has one. Items 0 and 1
  // thus show both shapes an item can take in JSON.
  CheckRun r = runChecks(healthyWith({{kCommands[0], fail(commandFailed("x"))}}));
  ordered_json j = r.result;
  std::vector<std::string> keys;
  // The order in which the keys come out is the order they were written, which ordered_json keeps;
  // the comparison below is sensitive to it.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAreArray({"serverType", "serverName", "success", "totalItems",
                                      "passedItems", "items", "startTime", "endTime", "duration"}));
  std::vector<std::string> itemKeys;
  for (const auto& [k, v] : j["items"][0].items()) itemKeys.push_back(k);
  EXPECT_THAT(itemKeys, ElementsAreArray({"id", "name", "status", "message", "output", "required",
                                          "autoFix", "fixMessage", "error"}));
  EXPECT_EQ(j["items"][0]["message"], "") << "empty texts are still present";
  // A message of the table has its key and values beside it.
  std::vector<std::string> keyedKeys;
  for (const auto& [k, v] : j["items"][1].items()) keyedKeys.push_back(k);
  // The same keys as above with messageParts between message and output. Item 0, which has no
  // message, leaves that key out altogether.
  EXPECT_THAT(keyedKeys,
              ElementsAreArray({"id", "name", "status", "message", "messageParts", "output",
                                "required", "autoFix", "fixMessage", "error"}));
  EXPECT_EQ(j["items"][1]["message"], "内核版本");
  // A message without values still writes an empty object for them, not null and not a missing
  // key.
  EXPECT_EQ(j["items"][1]["messageParts"].dump(), R"([{"key":"kernelVersion","values":{}}])");
  // Comparing dumps rather than objects means the key order has to survive the round trip too.
  EXPECT_EQ(j.dump(), ordered_json(j.get<PreCheckResult>()).dump()) << "round trip";

  // Reading is lenient: a null list becomes an empty one, an unknown key is ignored, and the keys
  // absent here do not make it throw.
  PreCheckResult empty = ordered_json::parse(R"({"items":null,"unknown":1})").get<PreCheckResult>();
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(ordered_json(empty)["items"], ordered_json::array()) << "never null";
}

}  // namespace
