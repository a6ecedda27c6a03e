// The pre-check's fixes: the table, the filters each fix writes its file through (run here by the
// real sh and awk on sample files), the scripts formed from them, and the step logic of a run
// over scripted servers (a script that fails, a fix that does not take, a request refused).
#include "precheck/fixes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/rules.h"
#include "support/files.h"
#include "unit/support/fake_executor.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace tesk;
using namespace tesk::precheck;
using namespace tesk::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Returns a reference into `t`, so the table must outlive its use. That is why callers keep the
// table in a named variable instead of passing `fixTable(...)` directly.
const FixDefinition& fixFor(const std::vector<FixDefinition>& t, const std::string& check) {
  for (const auto& d : t) {
    if (d.check == check) return d;
  }
  ADD_FAILURE() << "no fix for " << check;
  // A missing fix is recorded as a failure, but the function still has to return a reference. The
  // static empty definition gives it one that stays valid.
  static const FixDefinition none;
  return none;
}

// The filter run by the machine's own sh on `input`, as the server's shell runs it.
std::string filtered(const std::string& filter, const std::string& input) {
  // The process id keeps test processes running side by side off each other's file. Calls within
  // one process reuse the same name, so they must not overlap.
  const fs::path in = fs::temp_directory_path() / ("tesk-fix-filter-" + std::to_string(::getpid()));
  spit(in, input);
  std::string out;
  // `popen` already goes through a shell, so the filter is quoted to reach the inner `sh -c` as
  // one argument. Only the redirection belongs to the outer shell.
  FILE* p = ::popen(("sh -c " + shellQuote(filter) + " < " + in.string()).c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Checks the exit status as well as the output: a filter that prints the right text and then
    // fails is still a failure.
    EXPECT_EQ(::pclose(p), 0);
  }
  fs::remove(in);
  return out;
}

TEST(FixTable, NamesTheFourFixesAndLeavesTheSudoFixOutForANameThatIsNoLogin) {
  std::vector<std::string> checks;
  for (const auto& d : fixTable("velmora")) checks.push_back(d.check);
  EXPECT_THAT(checks, ElementsAre("swap", "ulimit", "history", "sudo"));
  const auto table = fixTable("velmora");
  const auto& sudo = fixFor(table, "sudo");
  // The sudo fix alone carries this mark; the loop below checks that the other definitions do not.
  EXPECT_TRUE(sudo.byNameOnly);
  ASSERT_EQ(sudo.files.size(), 1u);
  EXPECT_EQ(sudo.files[0].path, "/etc/sudoers.d/zz-tesk-velmora");
  EXPECT_TRUE(sudo.files[0].sudoers);
  for (const auto& d : fixTable("velmora")) {
    if (d.check != "sudo") {
      EXPECT_FALSE(d.byNameOnly) << d.check;
    }
  }
  // A command separator, a leading dash, an empty name and a blank inside: none of these may reach
  // the sudoers line or its file name. The table leaves the sudo fix out for them and does not try
  // to escape the name.
  for (const char* bad : {"velmora; rm -rf /", "-x", "", "a b"}) {
    for (const auto& d : fixTable(bad)) EXPECT_NE(d.check, "sudo") << bad;
  }
  // Each check is either fixed or listed as a fact, never both, never neither.
  for (const auto& n : checksWithoutFix()) {
    for (const auto& d : fixTable("velmora")) EXPECT_NE(d.check, n);
  }
  // The loop above rules out overlap, and the sum rules out gaps. With four fixes, the other list
  // must hold `kCheckCount` minus four, so a new check has to be added to one side.
  EXPECT_EQ(checksWithoutFix().size() + fixTable("velmora").size(), size_t(kCheckCount));
}

TEST(FixTable, AFixIsCalledForOnlyByItsCheckSayingTheFindingItMends) {
  struct Case {
    const char* name;
    const char* key;
    bool needs;
  };
  const auto t = fixTable("velmora");
  // Both the check's name and its message key count. The last row has the key that calls for the
  // swap fix, but under "kernel", so no fix may answer. "ulimitUnknown" shows that an unclear
  // finding is not mended either.
  for (const Case& c : std::vector<Case>{{"swap", "swapOn", true},
                                         {"swap", "swapOff", false},
                                         {"ulimit", "ulimitOff", true},
                                         {"ulimit", "ulimitUnknown", false},
                                         {"history", "historyOff", true},
                                         {"history", "historyOn", false},
                                         {"sudo", "sudoOff", true},
                                         {"sudo", "sudoOn", false},
                                         {"kernel", "swapOn", false}}) {
    PreCheckItem it;
    it.name = c.name;
    it.messageParts = {Message{c.key, {}}};
    // Asks every definition, not just the one of the same name, so a fix that claims another
    // check's finding is caught.
    bool any = false;
    for (const auto& d : t) any = any || needsFix(d, it);
    EXPECT_EQ(any, c.needs) << c.name << " " << c.key;
  }
}

TEST(FixFilters, MendOnceAndChangeNothingTheSecondTime) {
#ifdef _WIN32
  GTEST_SKIP() << "runs each fix's edit with this machine's POSIX sh and awk, which Wine has not";
#endif
  struct Case {
    const char* check;
    std::string before;
    std::string after;
  };
  const auto t = fixTable("velmora");
  // The rows that look like a match but are not matter most. `/swapdata` is an ext4 mount point,
  // so the word swap in a path is not enough. A commented `nofile` or `HISTTIMEFORMAT` does not
  // count as set, while an existing `nofile` line, even for root alone, leaves the file as it is.
  // The sudo filter ends in the same single line whether the file was empty or held another rule.
  const std::vector<Case> cases = {
      {"swap",
       "UUID=1 / ext4 defaults 0 1\n/swap.img\tnone\tswap\tsw\t0\t0\n# /old none swap sw 0 0\n",
       "UUID=1 / ext4 defaults 0 1\n#/swap.img\tnone\tswap\tsw\t0\t0\n# /old none swap sw 0 0\n"},
      {"swap", "UUID=1 /swapdata ext4 defaults 0 2\n", "UUID=1 /swapdata ext4 defaults 0 2\n"},
      {"ulimit", "# - nofile - max number of open file descriptors\n",
       "# - nofile - max number of open file descriptors\n* soft nofile 65535\n* hard nofile "
       "65535\n"},
      {"ulimit", "", "* soft nofile 65535\n* hard nofile 65535\n"},
      {"ulimit", "root soft nofile 65535\n", "root soft nofile 65535\n"},
      {"history", "export PATH\n", "export PATH\nexport HISTTIMEFORMAT=\"%F %T \"\n"},
      {"history", "# HISTTIMEFORMAT is not set here\n",
       "# HISTTIMEFORMAT is not set here\nexport HISTTIMEFORMAT=\"%F %T \"\n"},
      {"sudo", "", "velmora ALL=(ALL) NOPASSWD:ALL\n"},
      {"sudo", "velmora ALL=(ALL) ALL\n", "velmora ALL=(ALL) NOPASSWD:ALL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.check) + ": " + c.before);
    const auto& filter = fixFor(t, c.check).files.at(0).filter;
    const std::string once = filtered(filter, c.before);
    EXPECT_EQ(once, c.after);
    // Runs the filter on its own output, so a repeated fix cannot pile up: `#/swap.img` must not
    // become `##/swap.img`, nor the limits be appended twice.
    EXPECT_EQ(filtered(filter, once), once);
  }
}

TEST(FixScript, CopiesEachFileFirstAndIsSentWholeThroughSudo) {
  const auto t = fixTable("velmora");
  const std::string swap = fixScript(fixFor(t, "swap"), "20270104-211500");
  // `set -e` has to come first, so that a failing step ends the script before the later ones touch
  // the file.
  EXPECT_TRUE(swap.starts_with("set -e\nswapoff -a\nf=/etc/fstab; n=/etc/fstab.tesk-new\n"))
      << swap;
  // The copy keeps the file's full path under a folder named by the stamp, so files of the same
  // name from different folders cannot collide. `-p` keeps the mode and times with it.
  EXPECT_THAT(swap, HasSubstr("cp -p \"$f\" /var/backups/tesk-precheck-20270104-211500/etc/fstab"));
  EXPECT_EQ(copyPath("20270104-211500", "/etc/fstab"),
            "/var/backups/tesk-precheck-20270104-211500/etc/fstab");
  // The script is quoted into one argument, so its redirections also run as root. With `sudo`
  // before a single command they would be opened by the login user.
  EXPECT_EQ(fixCommand(swap), "sudo sh -c " + shellQuote(swap));
  // A sudoers file is checked before it goes in, and formed outside its folder.
  const std::string sudo = fixScript(fixFor(t, "sudo"), "20270104-211500");
  EXPECT_THAT(sudo, HasSubstr("n=/etc/.tesk-new-zz-tesk-velmora"));
  const auto check = sudo.find("visudo -cf \"$n\"");
  const auto move = sudo.find("mv -f \"$n\" \"$f\"");
  ASSERT_NE(check, std::string::npos);
  // `npos` is the largest value of its type, so without this line a script that never moves the
  // file would pass the order check below.
  ASSERT_NE(move, std::string::npos);
  EXPECT_LT(check, move);
  EXPECT_THAT(sudo, HasSubstr("chmod 0440 \"$n\""));
}

TEST(FixStamp, OnlyTheFormTheCopiesFolderTakes) {
  EXPECT_TRUE(validFixStamp(newFixStamp()));
  // The form is eight digits, a dash and six digits. The misplaced dash, the letter and the path
  // are all 15 characters long, like a good stamp, so a length check alone would let them in. The
  // stamp becomes part of a path in a script run through sudo.
  for (const char* bad : {"", "20270104211500", "2027010-4211500", "20270104-21150a",
                          "../../etc-00000", "20270104-2115000"}) {
    EXPECT_FALSE(validFixStamp(bad)) << bad;
  }
}

// --- Over scripted servers ---------------------------------------------------------------

struct Server {
  // Shared with the executors made by the factory, so a test can read the commands sent after the
  // run is over.
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  ServerMap servers{{"cm", serverAt("cm", "203.0.113.11")}};
  // The swap check's answer: what `free` says before and after the fix ran.
  bool swapOn = true;
  std::string fixError;  // the fix script's failure, when not empty

  Server() {
    // The handler captures `this`, so a Server must stay where it was built; a copy would go on
    // reading and changing the first one's state. The branches tell commands apart by their text:
    // a script with `set -e` is the fix itself, while `awk` without it is only the filter being
    // tried for the preview.
    script->handler = [this](const std::string& c) -> Result<std::string> {
      if (c.starts_with("free ")) return std::string(swapOn ? "2097148\n" : "0\n");
      if (c.find("echo present") != std::string::npos) {
        return std::string("present\n/swap.img none swap sw 0 0\n");
      }
      if (c.find("set -e") == std::string::npos && c.find("awk") != std::string::npos) {
        return std::string("#/swap.img none swap sw 0 0\n");
      }
      if (c.find("set -e") != std::string::npos) {
        // Returns before `swapOn` changes, so after a failed script the next `free` still reports
        // swap.
        if (!fixError.empty()) return fail(commandFailed(fixError));
        swapOn = false;
        return std::string("copied /etc/fstab to ...\nwrote /etc/fstab\n");
      }
      return std::string();
    };
  }
  Result<FixRecord> apply(const std::string& stamp, std::vector<FixChoice> fixes) {
    return ApplyPreCheckFixes(servers, {stamp, std::move(fixes)}, fakeFactory(script));
  }
};

TEST(ApplyFixes, AFixThatTakesShowsBothStatusesAndItsCopy) {
  Server s;
  auto r = s.apply("20270104-211500", {{"cm", "swap"}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->success);
  ASSERT_EQ(r->fixes.size(), 1u);
  const auto& o = r->fixes[0];
  EXPECT_EQ(o.state, "fixed");
  // The same check is run before and after: `free` first answers 2097148, the script then clears
  // `swapOn`, and the second answer is 0.
  EXPECT_EQ(o.before.status, "warning");
  EXPECT_EQ(o.after.status, "success");
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.files[0].copy, "/var/backups/tesk-precheck-20270104-211500/etc/fstab");
  EXPECT_THAT(o.files[0].diff,
              HasSubstr("-/swap.img none swap sw 0 0\n+#/swap.img none swap sw 0 0"));
  // What ran is the script shown, through sudo.
  const auto sent = s.script->commands();
  EXPECT_NE(std::find(sent.begin(), sent.end(), fixCommand(o.script)), sent.end());
  EXPECT_THAT(fixRecordText(*r), HasSubstr("== swap on cm (203.0.113.11): fixed =="));
  EXPECT_THAT(fixRecordText(*r), HasSubstr("copied first to /var/backups/tesk-precheck-"));
}

TEST(ApplyFixes, AFailedScriptOrAFixThatDidNotTakeIsAFailureWithTheServersOutput) {
  {
    Server s;
    s.fixError = "swapoff: /swap.img: swapoff failed: Device or resource busy";
    auto r = s.apply("20270104-211500", {{"cm", "swap"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->fixes.at(0).state, "failed");
    EXPECT_THAT(r->fixes[0].error, HasSubstr("Device or resource busy"));
    // The check is repeated even after a failed script, so the record shows the state the server
    // was left in.
    EXPECT_EQ(r->fixes[0].after.status, "warning");
  }
  {
    Server s;
    // The script succeeds but the server still reports its swap.
    s.script->rules.push_back({"set -e", std::string("wrote /etc/fstab\n")});
    auto r = s.apply("20270104-211500", {{"cm", "swap"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->fixes.at(0).state, "failed");
    EXPECT_THAT(r->fixes[0].error, HasSubstr("the fix did not take"));
    EXPECT_THAT(r->fixes[0].error, HasSubstr("Total swap: 2097148 KB"));
    // The server's output is kept without its final line break.
    EXPECT_EQ(r->fixes[0].output, "wrote /etc/fstab");
  }
}

TEST(ApplyFixes, RefusesARequestItCannotTakeBeforeAnythingRuns) {
  Server s;
  // Each row is wrong in one part only: a check without a fix, an unknown server, or a malformed
  // stamp. The error text therefore shows which test refused it.
  for (const auto& [stamp, choice, why] :
       std::vector<std::tuple<std::string, FixChoice, std::string>>{
           {"20270104-211500", {"cm", "kernel"}, "the check \"kernel\" has no fix"},
           {"20270104-211500", {"db", "swap"}, "no server \"db\" to fix"},
           {"../x", {"cm", "swap"}, "is no stamp of a fix plan"}}) {
    auto r = s.apply(stamp, {choice});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), HasSubstr(why));
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  }
  // Looked at after all three requests: none of them may send even a reading command.
  EXPECT_TRUE(s.script->commands().empty());
}

TEST(FixRecordJson, RoundTripsInFieldOrder) {
  FixRecord r;
  r.stamp = "20270104-211500";
  r.success = true;
  FixOutcome o;
  o.server = "cm";
  o.check = "swap";
  o.state = "fixed";
  o.files = {{"/etc/fstab", true, "/var/backups/x/etc/fstab", "diff", ""}};
  r.fixes = {o};
  ordered_json j = r;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The times were never set, yet their keys are still written. The ordered JSON type keeps the
  // order of insertion, which is what makes this comparison meaningful.
  EXPECT_THAT(keys, ElementsAre("stamp", "success", "startTime", "endTime", "fixes"));
  FixRecord back = j.get<FixRecord>();
  // Compares the two as JSON, so a field lost on reading shows up as a difference when it is
  // written again.
  EXPECT_EQ(ordered_json(back), j);
}

}  // namespace
