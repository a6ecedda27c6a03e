// The restore steps over a scripted executor: which records they refuse before connecting, the
// checks around the copy, and what a changed copy leaves alone. The real copies, files and
// database are exercised on the simulated cluster.
#include "ipchange/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipchange/preview.h"
#include "support/change_config.h"
#include "support/fake_executor.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;
using ::testing::HasSubstr;

// As long as a SHA-256 in hex and made of a valid digit, so it passes for a real checksum. Other
// tests use a different digit where a checksum must not match.
const std::string kSum(64, 'e');

// A record that backup 1.2 could have made. Tests change one path at a time, so a refusal can be
// traced to that path; the size 321 and the checksum are what script() and the facts below must
// agree with.
BackupCopy cmConfig(std::string copy = "/tmp/cm_config_20261218010203.ini",
                    std::string target = "/home/env/config.ini") {
  return BackupCopy{"1.2", "CM", std::move(copy), std::move(target), 321, kSum};
}

// The facts check answers `facts` for the copy and the checksum for every later check.
std::shared_ptr<FakeScript> script(std::string facts) {
  auto s = std::make_shared<FakeScript>();
  s->rules.push_back({"sha256sum -- /tmp/", std::move(facts)});
  s->reply("sha256sum -- /home/env/config.ini",
           "regular file|321\n" + kSum + "  /home/env/config.ini\n");
  return s;
}

// Paths from a record end up in root shell commands, so a record counts only if its copy and
// target are those the backup step itself would use. Each case breaks that in one way, and no
// connection may be opened for it.
TEST(Restore, RecordsThatAreNotTheBackupsOwnCopyAreRefusedBeforeConnecting) {
  struct Case {
    const char* label;
    BackupCopy copy;
  } cases[] = {
      {"another target", cmConfig("/tmp/cm_config_20261218010203.ini", "/etc/shadow")},
      {"another copy", cmConfig("/tmp/evil_20261218010203.ini")},
      {"no stamp", cmConfig("/tmp/cm_config_.ini")},
      {"a path with a quote",
       cmConfig("/tmp/cm_config_20261218010203.ini'", "/home/env/config.ini")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = script("");
    // The scripted facts are empty because the refusal has to come from the record alone, before
    // the copy is looked at.
    auto r = RestoreBackup(testing::changeConfig(), "1.2", {c.copy}, fakeFactory(s));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "没有可用的备份记录");
    EXPECT_EQ(r.messageParts, std::vector<Message>{Message::of("noBackupRecord")});
    EXPECT_EQ(s->opened, 0);
    EXPECT_TRUE(s->sent.empty());
  }
  // The record is good but belongs to 1.2, so asking for 1.3 finds none. The result still carries
  // its own id, the backup's with an R in front.
  auto s = script("");
  auto none = RestoreBackup(testing::changeConfig(), "1.3", {cmConfig()}, fakeFactory(s));
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.stepId, "R1.3");
  EXPECT_THAT(none.error, HasSubstr("no copy of backup 1.3 is recorded"));
  EXPECT_EQ(s->opened, 0);
}

TEST(Restore, ACopyIsPutBackOnlyWhenItIsStillTheRecordedOne) {
  struct Case {
    const char* label;
    // The answer about the copy: file type and size joined by a bar, then the checksum line. The
    // record holds 321 and kSum, so 322 alone is enough to refuse. The path in the answer isn't
    // compared: /tmp/c passes in the first case.
    std::string facts;
    bool restored;
  } cases[] = {
      {"the same", "regular file|321\n" + kSum + "  /tmp/c\n", true},
      {"another size", "regular file|322\n" + kSum + "  /tmp/c\n", false},
      {"another checksum", "regular file|321\n" + std::string(64, 'f') + "  /tmp/c\n", false},
      {"a link", "symbolic link|20\n" + kSum + "  /tmp/c\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = script(c.facts);
    auto r = RestoreBackup(testing::changeConfig(), "1.2", {cmConfig()}, fakeFactory(s));
    EXPECT_EQ(r.success, c.restored) << r.error;
    EXPECT_EQ(r.stepId, "R1.2");
    EXPECT_EQ(r.name, "恢复 CM config.ini");
    const auto sent = s->commands();
    bool copied = false;
    // This fragment marks the command that replaces the live file; without it the target has not
    // been touched.
    for (const auto& cmd : sent) copied = copied || cmd.find("&& mv -f -- ") != std::string::npos;
    EXPECT_EQ(copied, c.restored);
    if (c.restored) {
      // In order: the facts of the copy, the search for new addresses, the replacement, and the
      // check of the file now in place.
      ASSERT_EQ(sent.size(), 4u);
      EXPECT_THAT(sent[1], HasSubstr("grep -c -w -F"));
      // Copied beside, checked against the recorded checksum and renamed, in one root shell.
      EXPECT_THAT(sent[2], HasSubstr("sudo bash -c 'cp -f -- /tmp/cm_config_20261218010203.ini "
                                     "/home/env/config.ini.tesk-restore"));
      // The rename puts a new file where the old one was, so the owner has to be taken from the
      // old one while it is still there.
      EXPECT_THAT(sent[2], HasSubstr("chown --reference=/home/env/config.ini"));
      // The steps are joined by `&&`: if the file written beside the target has the wrong
      // checksum, the rename doesn't run and the old configuration stays in place.
      EXPECT_THAT(sent[2], HasSubstr("echo \"" + kSum +
                                     "  /home/env/config.ini.tesk-restore\" | sha256sum -c "
                                     "--status - && mv -f -- /home/env/config.ini.tesk-restore "
                                     "/home/env/config.ini"));
      EXPECT_THAT(sent[3], HasSubstr("sha256sum -- /home/env/config.ini"));
      EXPECT_EQ(r.message, "恢复成功");
      EXPECT_EQ(r.messageParts, std::vector<Message>{Message::of("restoreSucceeded")});
    } else {
      EXPECT_EQ(r.message, "备份副本校验失败");
      EXPECT_EQ(r.messageParts, std::vector<Message>{Message::of("copyCheckFailed")});
    }
  }
}

// A copy taken after the change rewrote its file holds the new addresses: putting it back would
// undo nothing while saying it did. It is refused, unless the operator forces it; the search is
// for whole addresses, every new one.
TEST(Restore, ACopyThatHoldsTheNewAddressesIsRefusedUnlessForced) {
  const IPChangeConfig cfg = testing::changeConfig();
  struct Case {
    const char* label;
    // What `grep -c` prints: the number of lines holding a new address.
    std::string found;
    bool force;
    bool restored;
  } cases[] = {
      {"none found", "0\n", false, true},
      {"found", "3\n", false, false},
      {"found, forced", "3\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = script("regular file|321\n" + kSum + "  /tmp/c\n");
    s->rules.insert(s->rules.begin(), {"grep -c -w -F", c.found});
    auto r =
        RestoreBackup(cfg, "1.2", {cmConfig()}, RestoreOptions{.force = c.force}, fakeFactory(s));
    EXPECT_EQ(r.success, c.restored) << r.error;
    const auto sent = s->commands();
    bool moved = false, searched = false;
    for (const auto& cmd : sent) {
      moved = moved || cmd.find("&& mv -f -- ") != std::string::npos;
      if (cmd.find("grep -c -w -F") == std::string::npos) continue;
      searched = true;
      // One `-e` for each new address, since a file may hold only some of them.
      for (const std::string* ip : {&cfg.newIPs.cm, &cfg.newIPs.sbc, &cfg.newIPs.proxy}) {
        EXPECT_THAT(cmd, HasSubstr("-e '" + *ip + "'"));
      }
    }
    // Forcing leaves the search out altogether; it doesn't run it and ignore the count.
    EXPECT_EQ(searched, !c.force);
    EXPECT_EQ(moved, c.restored);
    if (!c.restored) {
      EXPECT_EQ(r.message, "备份副本已含新地址");
      EXPECT_THAT(r.error, HasSubstr("already holds the new addresses"));
    }
  }
}

TEST(Restore, AFileWhoseChecksumDiffersAfterTheCopyFailsTheStep) {
  auto s = script("regular file|321\n" + kSum + "  /tmp/c\n");
  // Goes ahead of the rule script() made for the same command, so the check after the copy sees
  // this checksum. The size stays 321 and the copy's own facts are good: only the final check can
  // fail the step.
  s->rules.insert(s->rules.begin(),
                  {"sha256sum -- /home/env/config.ini",
                   "regular file|321\n" + std::string(64, '0') + "  /home/env/config.ini\n"});
  auto r = RestoreBackup(testing::changeConfig(), "1.2", {cmConfig()}, fakeFactory(s));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "恢复后校验失败");
}

// The dump is loaded beside vl_dm and its four tables swapped in with one RENAME TABLE: only a
// load that made every table is swapped in; any other end leaves vl_dm alone and clears up.
TEST(Restore, TheDatabaseGoesBackWholeOrNotAtAll) {
  struct Case {
    const char* label;
    std::optional<Result<std::string>> load;  // the source command's answer (unset: "")
    // Two failing cases still report all 4 tables. A full count therefore isn't enough: an error
    // from the load, or an ERROR line in the output of a command that itself succeeded, must also
    // prevent the swap.
    std::string tables;                       // the count of tables the load made
    bool swapped;
    std::string error;
  } cases[] = {
      {"every table loaded", std::nullopt, "4\n", true, ""},
      {"the load cut short",
       Result<std::string>(std::unexpected(
           Error("failed to run command: ssh: session lost while the command ran, stderr: ",
                 ErrorKind::CommandFailed))),
       "4\n", false, "session lost while the command ran"},
      {"the server rejected a statement", Result<std::string>("ERROR 1064 (42000) at line 9\n"),
       "4\n", false, "SQL execution error: ERROR 1064"},
      {"a table missing from the dump", std::nullopt, "3\n", false, "gave 3 of the 4 tables"},
  };
  const auto cfg = testing::changeConfig();
  // Builds the record from the backup step's own paths, so it passes the check on records. The
  // stamp comes back in the name of the file inside the container,
  // /tmp/tesk_restore_20261218010203.sql.
  std::vector<BackupCopy> dump = backupCopies(cfg, "1.8", "20261218010203");
  ASSERT_EQ(dump.size(), 1u);
  dump[0].size = 1;
  dump[0].sha256 = kSum;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = std::make_shared<FakeScript>();
    s->reply("sha256sum -- /tmp/backdb_", "regular file|1\n" + kSum + "  /tmp/backdb\n");
    // The dump is checked a second time inside the container, because the load reads that copy and
    // not the one on the host.
    s->reply("docker exec mysql sha256sum", kSum + "  /tmp/tesk_restore_20261218010203.sql\n");
    if (c.load) s->rules.push_back({"-e \"source ", *c.load});
    s->reply("information_schema.tables", c.tables);
    auto r = RestoreBackup(cfg, "1.8", dump, fakeFactory(s));
    EXPECT_EQ(r.success, c.swapped) << r.error;
    if (!c.error.empty()) {
      EXPECT_THAT(r.error, HasSubstr(c.error));
    }

    const auto sent = s->commands();
    // The position of the first command holding the fragment, or -1 if none was sent, so order can
    // be tested by comparing numbers.
    auto at = [&](std::string_view fragment) {
      for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].find(fragment) != std::string::npos) return static_cast<int>(i);
      }
      return -1;
    };
    const int prepared = at("CREATE DATABASE vl_dm_tesk_restore");
    const int loaded = at("vl_dm_tesk_restore -e \"source /tmp/tesk_restore_20261218010203.sql\"");
    // Each live table moves out and its replacement moves in within a single statement. MySQL
    // carries out such a rename as a whole, so other sessions don't find `cluster` missing in
    // between.
    const int renamed =
        at("RENAME TABLE vl_dm.cluster TO vl_dm_tesk_old.cluster, "
           "vl_dm_tesk_restore.cluster TO vl_dm.cluster, vl_dm.cluster_server_node");
    // Has to come first: with prepared at -1, any load at all would pass the comparison that
    // follows.
    ASSERT_GE(prepared, 0);
    EXPECT_GT(loaded, prepared);
    // Nothing but the swap ever names vl_dm's own tables.
    for (size_t i = 0; i < sent.size(); ++i) {
      // Without a swap `renamed` is -1 and no command is left out of the check. The dot in
      // "vl_dm." and the blanks in " vl_dm -e" keep the names of the side databases from matching.
      if (static_cast<int>(i) == renamed) continue;
      EXPECT_EQ(sent[i].find("vl_dm."), std::string::npos) << sent[i];
      EXPECT_EQ(sent[i].find(" vl_dm -e"), std::string::npos) << sent[i];
    }
    if (c.swapped) {
      EXPECT_GT(renamed, loaded);
      // The swap's own command also drops both side databases, so a finished restore needs no
      // separate cleaning up.
      EXPECT_THAT(sent[static_cast<size_t>(renamed)],
                  HasSubstr("DROP DATABASE IF EXISTS vl_dm_tesk_restore; DROP DATABASE IF EXISTS "
                            "vl_dm_tesk_old;"));
      EXPECT_EQ(r.output, "vl_dm <- " + dump[0].copy + " (sha256 " + kSum + ")");
    } else {
      EXPECT_EQ(renamed, -1);
      // After any failed load the last command sent is the clean-up, so a later attempt doesn't
      // meet half-loaded tables.
      EXPECT_THAT(sent.back(), HasSubstr("DROP DATABASE IF EXISTS vl_dm_tesk_restore; DROP "
                                         "DATABASE IF EXISTS vl_dm_tesk_old;"));
    }
    // The password goes only on standard input.
    for (const auto& cmd : sent) EXPECT_EQ(cmd.find(cfg.mysqlPassword), std::string::npos);
  }
}

TEST(Restore, AllGoesInTheOrderThatUndoesTheChange) {
  auto cfg = testing::changeConfig();
  std::vector<BackupCopy> copies;
  // Given in another order than the one expected below, so the order of the results can't simply
  // be that of the records. However many copies a step has, it gives one result.
  for (const auto& id : {"1.2", "1.8", "1.4"}) {
    for (auto c : backupCopies(cfg, id, "20261218010203")) {
      c.size = 1;
      c.sha256 = kSum;
      copies.push_back(c);
    }
  }
  auto s = std::make_shared<FakeScript>();
  auto results = RestoreAll(cfg, copies, fakeFactory(s));
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.stepId);
  EXPECT_EQ(ids, (std::vector<std::string>{"R1.8", "R1.4", "R1.2"}));
}

// "What changed" reads a copy only when it is one phase 1 makes of this cluster and still the
// regular file it recorded; anything else is named in the view and never read.
TEST(WhatChanged, ReadsOnlyTheBackupsOwnCopyWhileItIsTheRecordedRegularFile) {
  // The two texts differ only in the address, the old one in the copy and the new one in the live
  // file.
  const std::string before = "server=198.51.100.11\n";
  const std::string now = "server=203.0.113.11\n";
  BackupCopy good = cmConfig();
  // Size and checksum are taken from the real text here, as this test has the copy's content read
  // and compared, unlike those that use kSum.
  good.size = before.size();
  good.sha256 = sha256Hex(before);
  struct Case {
    const char* label;
    BackupCopy copy;
    const char* kind;  // what stat says the copy is
    const char* state;
    const char* error;
  } cases[] = {
      {"the recorded copy", good, "regular file", "changes", ""},
      {"a link in its place", good, "symbolic link", "failed", "is a symbolic link"},
      {"a foreign target", cmConfig("/tmp/cm_config_20261218010203.ini", "/etc/shadow"),
       "regular file", "failed", "not a copy phase 1 makes"},
      {"a quote in the copy's path", cmConfig("/tmp/cm_config_20261218010203.ini'"), "regular file",
       "failed", "not a copy phase 1 makes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = std::make_shared<FakeScript>();
    // Repeats each record's own size and checksum, so a refusal can only come from the file type
    // or from the paths.
    s->reply("sha256sum -- /tmp/",
             fmt::format("{}|{}\n{}  {}\n", c.kind, c.copy.size, c.copy.sha256, c.copy.copy));
    // The live file is looked at with `-L`, which follows links, so a linked configuration counts
    // as the file it points to. The copy gets no such allowance, as the link case shows.
    s->reply("stat -L -c %F /home/env/config.ini", "regular file");
    s->reply("cat -- /tmp/cm_config_", before);
    s->reply("cat /home/env/config.ini", now);
    auto view = ChangesMade(testing::changeConfig(), {c.copy}, fakeFactory(s));
    // A refused copy still takes its place in the view, so the operator sees why nothing is shown
    // for it.
    ASSERT_EQ(view.files.size(), 1u);
    EXPECT_EQ(view.files[0].state, c.state);
    EXPECT_THAT(view.files[0].error, HasSubstr(c.error));
    bool readCopy = false;
    for (const auto& cmd : s->commands())
      readCopy = readCopy || cmd.find("cat -- /tmp/") != std::string::npos;
    // A refusal has to come before the read: content fetched and then dropped would fail here too.
    EXPECT_EQ(readCopy, std::string(c.state) != "failed");
    if (std::string(c.state) == "changes") {
      // The copy is the old side of the diff and the live file the new one, so the address before
      // the change carries the minus.
      EXPECT_THAT(view.files[0].diff, HasSubstr("-server=198.51.100.11"));
      EXPECT_THAT(view.files[0].diff, HasSubstr("+server=203.0.113.11"));
    }
  }
}

}  // namespace
}  // namespace tesk::ipchange
