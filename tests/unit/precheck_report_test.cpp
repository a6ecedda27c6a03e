// The command line's server-file reading and pre-check tables.
#include "cli/precheck_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "unit/support/fake_executor.h"
#include "unit/support/recorded_server.h"

using namespace tesk;
using namespace tesk::app;
using namespace tesk::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Runs one table of texts through parseServerFile, covering both accepted shapes, a wrapper with a
// "servers" member and a bare map of label to record. A record may be empty, as "x" shows.
TEST(ServerFile, BothFormsAndTheirFaults) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> labels;  // empty with `error` set: must fail
    // This field decides which way a case is judged. Empty labels alone don't mean failure, since
    // "{}" parses to an empty map.
    std::string error;
  };
  // Labels are expected in sorted order, not file order: "sbc" comes first in the exported text
  // but second in the result. In the nesting case {"cm": takes 6 bytes and the outer object is
  // level 1, so 31 brackets reach level 32 and the 32nd, at byte 6 + 32 = 38, is the one refused.
  const std::vector<Case> cases = {
      {"exported file",
       R"({"version":"1.0","exportDate":"2025-03-07T14:05:09+08:00","servers":{)"
       R"("sbc":{"type":"sbc","publicIP":"203.0.113.12","sshPort":1022,"sshUser":"velmora"},)"
       R"("hub":{"type":"hub","privateIP":"192.0.2.14","jumpHost":{"publicIP":"203.0.113.12"}}}})",
       {"hub", "sbc"},
       ""},
      {"bare map", R"({"cm":{"type":"cm","publicIP":"203.0.113.11"},"x":{}})", {"cm", "x"}, ""},
      {"a bare map may use the label servers",
       R"({"servers":{"type":"cm"},"cm":{"type":"cm"}})",
       {"cm", "servers"},
       ""},
      {"empty object", "{}", {}, ""},
      {"not JSON", "{", {}, "the server file is not JSON: "},
      {"nested too deep",
       R"({"cm":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       {},
       "the server file is not JSON: parse error at byte 38: nested deeper than 32 levels"},
      {"array", "[]", {}, "the server file must hold a JSON object, not array"},
      {"record not an object",
       R"({"cm":"203.0.113.11"})",
       {},
       "server \"cm\" must be a JSON object, not string"},
      {"field of the wrong type",
       R"({"cm":{"sshPort":"22"}})",
       {},
       "server \"cm\" is not a valid record: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseServerFile(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // Matched as a prefix, so the cases can leave out the detail that follows the colon.
      EXPECT_THAT(r.error().text(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    std::vector<std::string> labels;
    for (const auto& [l, s] : *r) labels.push_back(l);
    EXPECT_EQ(labels, c.labels);
  }
  // Relies on the exported file staying first in the table; a case inserted before it would change
  // what the field checks below look at.
  auto exported = parseServerFile(cases[0].text);
  ASSERT_TRUE(exported.has_value());
  const auto& hub = exported->at("hub");
  ASSERT_TRUE(hub.jumpHost);
  EXPECT_EQ(hub.jumpHost->publicIP, "203.0.113.12");
  EXPECT_EQ(exported->at("sbc").sshPort, 1022);
}

TEST(DisplayWidth, WideCharactersTakeTwoColumns) {
  EXPECT_EQ(displayWidth("swap"), 4u);
  // Three Chinese characters after four ASCII letters give 10 columns although the string has 13
  // UTF-8 bytes, so a byte count would fail here.
  EXPECT_EQ(displayWidth("Swap已关闭"), 4u + 3 * 2);
  // The full-width brackets count as two columns as well, which makes 14 wide characters.
  EXPECT_EQ(displayWidth("未检测到额外挂载盘（已跳过）"), 14u * 2);
  // Box-drawing characters take three bytes each but one column: 2 + 4 = 6.
  EXPECT_EQ(displayWidth("├─vda1"), 6u);
  EXPECT_EQ(displayWidth(""), 0u);
}

// A table whose columns line up: the Status column starts at the same terminal column in every
// row of the first server's table.
TEST(PreCheckReport, TablesVerdictsClockAndSummary) {
  FakeFleet fleet;
  ServerMap servers;
  // The label serves as both map key and type, while the address links a server to its scripted
  // replies in the fleet.
  auto add = [&](const std::string& label, const std::string& address) {
    ssh::ServerConfig s;
    s.type = label;
    s.publicIP = address;
    servers[label] = s;
  };
  add("cm", "203.0.113.11");
  add("proxy", "203.0.113.13");
  add("sbc", "203.0.113.12");
  // Starts from healthy replies and overrides three. The failed locale command and the non-zero
  // swap figure cost one check each, hence 19 - 2 = 17 passed; the fstab reply is there for its
  // tabs.
  fleet.add("203.0.113.11",
            healthyWith({{"locale | grep UTF-8", fail(commandFailed())},
                         {"free | grep -i swap | awk '{print $2}'", "2097148\n"},
                         {"cat /etc/fstab", "# <fs>\tmount\ttype\nUUID=1 / ext4 defaults 0 1\n"}}));
  fleet.add("203.0.113.12", table(healthyReplies()));
  // A server that can't be dialled gets a verdict with the dial error instead of check counts, and
  // still counts in the total of the summary's 1/3.
  fleet.unreachable("203.0.113.13",
                    "failed to dial: dial tcp 203.0.113.13:1022: connect: connection refused");
  auto result = precheck::RunPreCheckAll(servers, fleet.factory());
  std::string text = renderPreCheckReport(result);

  EXPECT_THAT(text, HasSubstr("== cm (203.0.113.11) ==\n #  Check       Status   Message"));
  EXPECT_THAT(text, HasSubstr("cm (203.0.113.11): FAILED, 17/19 checks passed, required check "
                              "failed: locale, 1 warning, 0s\n"));
  EXPECT_THAT(text, HasSubstr("sbc (203.0.113.12): PASSED, 19/19 checks passed, 0s\n"));
  EXPECT_THAT(text, HasSubstr("proxy (203.0.113.13): FAILED, not reached: failed to dial: dial "
                              "tcp 203.0.113.13:1022: connect: connection refused\n"));
  EXPECT_THAT(text, HasSubstr(" 8  disk*       info     系统盘 / : 总计=40G 已用=8.2G 可用=30G "
                              "使用率=22%           Filesystem"))
      << "disks one per line, beside the output";
  // The 25 spaces are the start of the Message column: 4 for the number, 12 for Check and 9 for
  // Status. Further lines of a message must hang there.
  EXPECT_THAT(text, HasSubstr("\n                         挂载盘 /boot/efi : "));
  EXPECT_THAT(text, HasSubstr("error: Required UTF-8 locale"));
  EXPECT_THAT(text, HasSubstr("Time sync OK, max diff: 0s\n\n1/3 servers passed pre-check\n"
                              "Overall: FAILED\n"));
  // The fstab reply contains tabs. One that reached the table would jump to a terminal tab stop
  // and break the column arithmetic.
  EXPECT_THAT(text, Not(HasSubstr("\t")));

  // Alignment: in every first line of a row (it begins with the check's number), the status
  // word starts at the terminal column where the header's "Status" does, Chinese texts or not.
  std::istringstream in(text.substr(0, text.find("(* required)")));
  std::string line;
  // Stays npos until the header has been read, so lines before it are skipped.
  size_t statusColumn = std::string::npos;
  int rows = 0;
  // Row numbers are right-aligned to two characters. Continuation lines begin with more blanks and
  // don't match, so a check with several lines counts once.
  const std::regex firstLine(R"(^( \d|\d\d)  .*)");
  while (std::getline(in, line)) {
    if (line.starts_with(" #")) {
      statusColumn = displayWidth(line.substr(0, line.find("Status")));
      continue;
    }
    if (statusColumn == std::string::npos || !std::regex_match(line, firstLine)) continue;
    // Turns the terminal column back into a byte offset by growing the prefix until it is wide
    // enough; the two differ once a row holds multibyte text.
    size_t at = 0;
    while (at < line.size() && displayWidth(line.substr(0, at)) < statusColumn) ++at;
    std::string rest = line.substr(at);
    // The trailing blank makes the whole word match, so a row adds at most one to the count.
    for (const char* status : {"success ", "warning ", "error ", "info "}) {
      if (rest.starts_with(status)) ++rows;
    }
  }
  // A misaligned row is simply not counted, so a total below 19 is how a shifted column shows up.
  EXPECT_EQ(rows, 19) << text;
}

TEST(FixReport, ThePlanShowsScriptFilesCopiesAndTheFixThatRunsOnlyByName) {
  precheck::FixPlan plan;
  plan.withoutFix = {"kernel", "cpu"};
  precheck::FixView swap;
  swap.server = "cm";
  swap.serverName = "cm (203.0.113.11)";
  swap.check = "swap";
  swap.status = "warning";
  swap.message = "Swap未关闭，建议关闭";
  swap.title = "turn swap off";
  swap.script = "set -e\nswapoff -a\n";
  // The flag selects the wording: true gives "copied first to" with the copy's path, false, as for
  // the sudoers file below, gives "(created)".
  swap.files = {{"/etc/fstab", true, "/var/backups/tesk-precheck-1/etc/fstab", "-a\n+#a\n", ""}};
  // Copied from swap, so server, message, title and script carry over and the lines below set just
  // what differs.
  precheck::FixView sudo = swap;
  sudo.check = "sudo";
  sudo.byNameOnly = true;
  sudo.files = {{"/etc/sudoers.d/zz-tesk-velmora", false, "", "+velmora ALL\n", ""}};
  plan.fixes = {swap, sudo};
  const std::string out = renderFixPlan(plan);
  EXPECT_THAT(
      out,
      HasSubstr("== Fix swap on cm (203.0.113.11) ==\nNow:    warning Swap未关闭，建议关闭\n"));
  EXPECT_THAT(
      out, HasSubstr("File:   /etc/fstab, copied first to /var/backups/tesk-precheck-1/etc/fstab\n"
                     "        -a\n        +#a\n"));
  EXPECT_THAT(out, HasSubstr("    set -e\n    swapoff -a\n"));
  EXPECT_THAT(out, HasSubstr("Runs only when named: --with sudo"));
  EXPECT_THAT(out, HasSubstr("File:   /etc/sudoers.d/zz-tesk-velmora (created)\n"));
  // Checks without a fix close the plan, in the order given rather than sorted.
  EXPECT_TRUE(out.ends_with("No fix (these checks report facts): kernel, cpu\n")) << out;
  EXPECT_THAT(renderFixPlan({}), StartsWith("No check that has a fix calls for it.\n"));
}

TEST(FixReport, TheOutcomesShowEachStatusBeforeAndAfterAndWhyAFixFailed) {
  precheck::FixRecord r;
  precheck::FixOutcome ok;
  ok.serverName = "cm (203.0.113.11)";
  ok.check = "swap";
  ok.state = "fixed";
  ok.before.status = "warning";
  ok.after.status = "success";
  ok.files = {{"/etc/fstab", true, "/c/etc/fstab", "", ""}};
  // Copied after ok is filled in, so the server name carries over; whatever should differ must be
  // reset below.
  precheck::FixOutcome bad = ok;
  bad.check = "sudo";
  bad.state = "failed";
  bad.before.status = bad.after.status = "info";
  // With no files the last column shows "-" rather than staying blank.
  bad.files = {};
  // Two lines on purpose: the second must start under the first, in the last column. That is
  // column 58, from widths of 19, 7, 8 and 24 including the gaps.
  bad.error = "visudo rejected the new file\nnothing changed";
  r.fixes = {ok, bad};
  const std::string out = renderFixOutcomes(r);
  EXPECT_THAT(out, HasSubstr("cm (203.0.113.11)  swap   fixed   warning -> success      /etc/fstab "
                             "-> /c/etc/fstab\n"));
  EXPECT_THAT(out, HasSubstr("cm (203.0.113.11)  sudo   failed  info -> info            -\n"));
  EXPECT_THAT(
      out,
      HasSubstr("error:                  visudo rejected the new file\n"
                "                                                          nothing changed\n"));
  // One failed outcome settles the closing line, even though the swap fix succeeded.
  EXPECT_TRUE(out.ends_with("A fix failed.\n")) << out;
}

}  // namespace
