// The change journal on real files: what it records and reads back, a last line cut by a crash,
// an item left running, the lock that keeps a second program off the cluster, and the journal
// the dispatcher writes for a step the page runs. No password ever reaches the file.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/cancel.h"
#include "ipchange/backup.h"
#include "ipchange/catalogue.h"
#include "ipchange/dns.h"
#include "ipchange/ip_switch.h"
#include "ipchange/records.h"
#include "ipchange/validation.h"
#include "precheck/time_sync.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "unit/support/fake_cm_mark.h"
#include "unit/support/scratch.h"
#include "workflow/change_keeper.h"
#include "workflow/journal.h"
#include "workflow/step_course.h"

namespace tesk::workflow {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ipchange::IPChangeConfig record(const std::string& oldCm = "198.51.100.11") {
  ipchange::IPChangeConfig r;
  auto server = [](const char* type, const char* ip, const char* pw) {
    ssh::ServerConfig s;
    s.type = type;
    s.publicIP = ip;
    s.sshPort = 1;
    s.sshUser = "velmora";
    s.sshPassword = pw;
    return s;
  };
  r.cmServer = server("cm", "127.0.0.1", "pw-cm-Zq1");
  r.sbcServer = server("sbc", "127.0.0.1", "pw-sbc-Zq2");
  r.proxyServer = server("proxy", "127.0.0.1", "pw-proxy-Zq3");
  r.hubServer = server("hub", "", "pw-hub-Zq4");
  r.hubServer.sshKeyFile = "/home/op/.ssh/id_ed25519";
  r.hubServer.sshKeyPassphrase = "phrase-Zq5";
  r.hubServer.jumpHost = std::make_shared<ssh::ServerConfig>(r.sbcServer);
  r.oldIPs = {oldCm, "198.51.100.12", "198.51.100.13"};
  r.newIPs = {"203.0.113.11", "203.0.113.12", "203.0.113.13"};
  r.mysqlPassword = "db-secret-Zq6";
  r.clusterName = "tesk01";
  return r;
}

const char* const kSecrets[] = {"pw-cm-Zq1",  "pw-sbc-Zq2", "pw-proxy-Zq3",
                                "pw-hub-Zq4", "phrase-Zq5", "db-secret-Zq6"};

using testing::EnvGuard;
using testing::slurp;

// A new change of `r`'s cluster, its record kept without passwords, as the doors begin one.
Result<std::unique_ptr<ChangeJournal>> beginChange(const fs::path& folder,
                                                   const ipchange::IPChangeConfig& r,
                                                   std::string program) {
  return ChangeJournal::begin(folder, ipchange::clusterOf(r), ipchange::recordWithoutSecrets(r),
                              std::move(program));
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tesk-journal-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    folder_ = root_ / "journals";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void expectNoSecrets() {
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file()) continue;
      const std::string text = slurp(e.path());
      for (const char* s : kSecrets)
        EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << e.path();
    }
  }
  fs::path root_;
  fs::path folder_;
};

// A best-effort step whose command failed warns: the journal keeps it as such, the record says
// so, and a resume goes on after it rather than running it again.
TEST_F(JournalTest, AWarningIsDoneAndSaysSo) {
  std::string id;
  {
    auto j = beginChange(folder_, record(), "run");
    ASSERT_TRUE(j) << j.error().text();
    id = (*j)->id();
    ASSERT_TRUE((*j)->started("discovery"));
    ASSERT_TRUE((*j)->ended("discovery", {ItemState::Success, "found", "", "", {}}));
    for (const char* step : {"1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8"}) {
      ASSERT_TRUE((*j)->started(step));
      ASSERT_TRUE((*j)->ended(step, {ItemState::Success, "备份成功", "", "", {}}));
    }
    for (const char* item : {"dns", "timesync"}) {
      ASSERT_TRUE((*j)->started(item));
      ASSERT_TRUE((*j)->ended(item, {ItemState::Success, "", "", "", {}}));
    }
    ASSERT_TRUE((*j)->started("3.1.1"));
    ASSERT_TRUE((*j)->ended(
        "3.1.1",
        {ItemState::Warning, "执行完成", "exit 1", "sudo /etc/init.d/dm_server stop", {}}));
  }
  auto path = journalPath(folder_, id);
  ASSERT_TRUE(path);
  auto read = readJournal(*path, ipchange::changePlan());
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_NE(read->latestRun("3.1.1"), nullptr);
  EXPECT_EQ(read->latestRun("3.1.1")->state, ItemState::Warning);
  EXPECT_EQ(read->firstNotDone(), "3.1.2");
  const std::string text = changeRecordText(*read);
  EXPECT_NE(text.find("3.1.1       CM     warning"), std::string::npos) << text;
}

// A restore that put copies back takes away the work of the steps that rewrote those files: the
// change reads them as undone and a resume goes on from the first of them; a restore that failed
// takes nothing away.
TEST_F(JournalTest, ARestoreUndoesTheStepsWhoseFilesItPutBack) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, ItemState>> restores;
    const char* resumeFrom;
    std::vector<const char*> undone;
  } cases[] = {
      {"none", {}, "5.1", {}},
      {"the SBC's file", {{"R1.3", ItemState::Success}}, "4.3", {"4.3"}},
      {"the dump, then the CM's file",
       {{"R1.8", ItemState::Success}, {"R1.2", ItemState::Success}},
       "4.1",
       {"4.1", "4.5"}},
      {"a failed one", {{"R1.8", ItemState::Failed}}, "5.1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tesk::testing::ScratchDir folder("tesk-undone");
    std::string id;
    {
      auto j = beginChange(folder.path(), record(), "run");
      ASSERT_TRUE(j) << j.error().text();
      id = (*j)->id();
      for (const auto& item : ipchange::changePlan().items) {
        if (item.id == "5.1") break;
        ASSERT_TRUE((*j)->started(item.id));
        ASSERT_TRUE((*j)->ended(item.id, {ItemState::Success, "", "", "", {}}));
      }
      for (const auto& [restore, state] : c.restores) {
        ASSERT_TRUE((*j)->started(restore));
        ASSERT_TRUE((*j)->ended(restore, {state, "", "", "", {}}));
      }
    }
    auto path = journalPath(folder.path(), id);
    ASSERT_TRUE(path);
    auto read = readJournal(*path, ipchange::changePlan());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->firstNotDone(), c.resumeFrom);
    std::vector<std::string> undoneIds;
    for (const auto& item : read->latest()) {
      if (item.state == ItemState::Undone) undoneIds.push_back(item.id);
    }
    EXPECT_EQ(undoneIds, std::vector<std::string>(c.undone.begin(), c.undone.end()));
  }
}

// A resume goes on from where the change stopped: the step that failed or was interrupted (or
// the first of a pair that ran side by side that did not end well), else the step after the last
// one that ran; never back over a step the change went past or began after, and from the first
// step a restore undid. What it will not run again, and what of that was left undone, is told.
TEST_F(JournalTest, AResumeGoesOnFromWhereTheChangeStopped) {
  using Ev = std::pair<std::string, std::optional<ItemState>>;  // no state: started, never ended
  auto ran = [](std::initializer_list<const char*> ids) {
    std::vector<Ev> out;
    for (const char* id : ids) out.emplace_back(id, ItemState::Success);
    return out;
  };
  auto upTo = [](const char* stop) {  // every item before `stop`, successful
    std::vector<Ev> out;
    for (const auto& item : ipchange::changePlan().items) {
      if (item.id == stop) break;
      out.emplace_back(item.id, ItemState::Success);
    }
    return out;
  };
  auto plus = [](std::vector<Ev> a, std::vector<Ev> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* label;
    std::vector<Ev> events;  // "skip:<id>" records the operator passing over an item
    const char* from;
    std::optional<ItemState> fromState;
    size_t notAgain;
    std::vector<std::string> leftBehind;
  } cases[] = {
      {"nothing ran", {}, "discovery", std::nullopt, 0, {}},
      {"begun at 5.1 and stopped at 5.6",
       plus({{"skip:1.1", {}}},
            plus(ran({"5.1", "5.2", "5.3", "5.4", "5.5"}), {{"5.6", ItemState::Failed}})),
       "5.6",
       ItemState::Failed,
       33,
       {}},
      {"after the last that ran",
       plus(upTo("4.1"), ran({"4.1", "4.2"})),
       "4.3",
       std::nullopt,
       24,
       {}},
      {"a failed check gone past",
       plus(upTo("dns"), plus({{"dns", ItemState::Failed}}, ran({"timesync", "3.1.1"}))),
       "3.1.2",
       std::nullopt,
       12,
       {"dns"}},
      {"interrupted inside phase 4",
       plus(upTo("4.5"), {{"4.5", std::nullopt}}),
       "4.5",
       ItemState::Interrupted,
       26,
       {}},
      {"the first of a pair interrupted, its partner done",
       plus(upTo("5.7"), {{"5.7", std::nullopt}, {"5.8", ItemState::Success}}),
       "5.7",
       ItemState::Interrupted,
       0,
       {}},
      {"a restore undid phase 4",
       plus(upTo("5.1"), ran({"R1.2"})),
       "4.1",
       ItemState::Success,
       0,
       {}},
      {"everything ran", upTo("no such item"), "", std::nullopt, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tesk::testing::ScratchDir folder("tesk-resume-point");
    std::string id;
    {
      auto j = beginChange(folder.path(), record(), "run");
      ASSERT_TRUE(j) << j.error().text();
      id = (*j)->id();
      for (const auto& [item, state] : c.events) {
        if (item.starts_with("skip:")) {
          // As `run --from 5.1` records it: every item before 5.1.
          for (const auto& p : ipchange::changePlan().items) {
            if (p.id == "5.1") break;
            ASSERT_TRUE((*j)->skipped(p.id));
          }
          continue;
        }
        ASSERT_TRUE((*j)->started(item));
        if (state) {
          ASSERT_TRUE((*j)->ended(item, {*state, "", "", "", {}}));
        }
      }
    }
    auto read = readJournal(*journalPath(folder.path(), id), ipchange::changePlan());
    ASSERT_TRUE(read) << read.error().text();
    const Journal::ResumePoint point = read->resumePoint();
    EXPECT_EQ(point.from, c.from);
    EXPECT_EQ(point.fromState, c.fromState);
    if (c.notAgain != 0) {
      EXPECT_EQ(point.notAgain.size(), c.notAgain);
    }
    EXPECT_EQ(point.leftBehind, c.leftBehind);
    EXPECT_EQ(journalView(*read).resumeFrom, c.from);
  }
}

// The change completes only when every step is done or was passed over by the operator's choice.
TEST_F(JournalTest, AStepLeftUndoneKeepsTheChangeFromBeingDone) {
  std::string id;
  {
    auto j = beginChange(folder_, record(), "run");
    ASSERT_TRUE(j);
    id = (*j)->id();
    for (const auto& item : ipchange::changePlan().items) {
      ASSERT_TRUE((*j)->started(item.id));
      const bool fails = item.id == "4.2";
      ASSERT_TRUE(
          (*j)->ended(item.id, {fails ? ItemState::Failed : ItemState::Success, "", "", "", {}}));
    }
  }
  auto read = readJournal(*journalPath(folder_, id), ipchange::changePlan());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->notDone(), std::vector<std::string>{"4.2"});
  {
    auto j = ChangeJournal::resume(folder_, id, "run");
    ASSERT_TRUE(j);
    ASSERT_TRUE((*j)->skipped("4.2"));
  }
  read = readJournal(*journalPath(folder_, id), ipchange::changePlan());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->notDone().empty());
  EXPECT_TRUE(read->skipped("4.2"));
}

// The first copies of a change are its way back: phase 1 run again later (after phase 4 may
// have rewritten the files) adds copies beside them but never takes their place.
TEST_F(JournalTest, TheFirstCopiesStayTheWayBack) {
  std::string id;
  auto copyOf = [](const char* path) {
    BackupCopy c;
    c.backupId = "1.2";
    c.server = "CM";
    c.copy = path;
    c.target = "/opt/dm/config.ini";
    c.size = 10;
    c.sha256 = std::string(64, 'a');
    return c;
  };
  {
    auto j = beginChange(folder_, record(), "run");
    ASSERT_TRUE(j);
    id = (*j)->id();
    ASSERT_TRUE((*j)->started("1.2"));
    ASSERT_TRUE((*j)->ended("1.2", {ItemState::Success, "", "", "", {copyOf("/b/first")}}));
    ASSERT_TRUE((*j)->started("4.1"));
    ASSERT_TRUE((*j)->ended("4.1", {ItemState::Success, "", "", "", {}}));
    ASSERT_TRUE((*j)->started("1.2"));
    ASSERT_TRUE((*j)->ended("1.2", {ItemState::Success, "", "", "", {copyOf("/b/second")}}));
  }
  auto read = readJournal(*journalPath(folder_, id), ipchange::changePlan());
  ASSERT_TRUE(read);
  const auto copies = recordedCopies(*read);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].copy, "/b/first");
  EXPECT_EQ(copiesTaken(*read), read->runs[0].ended);
}

// A cluster with an unfinished change takes no new one until that one is gone on with or closed:
// a new change's phase 1 would copy files the first may have rewritten.
TEST_F(JournalTest, ANewChangeWaitsUntilTheUnfinishedOneIsClosed) {
  std::string id;
  {
    auto j = beginChange(folder_, record(), "run");
    ASSERT_TRUE(j);
    id = (*j)->id();
  }
  auto refused = beginChange(folder_, record(), "window");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(id), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("--abandon"), std::string::npos);
  auto listed = listJournals(folder_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u) << "a refused change leaves no journal";
  EXPECT_TRUE(beginChange(folder_, record("198.51.100.99"), "run")) << "another cluster is free";
  {
    auto j = ChangeJournal::resume(folder_, id, "run");
    ASSERT_TRUE(j);
    ASSERT_TRUE((*j)->close(ChangeState::Discarded));
  }
  EXPECT_TRUE(beginChange(folder_, record(), "window"));
}

TEST_F(JournalTest, RecordsEachItemAndReadsItBackWithoutAnyPassword) {
  std::string id;
  {
    auto j = beginChange(folder_, record(), "run");
    ASSERT_TRUE(j) << j.error().text();
    id = (*j)->id();
    ASSERT_TRUE((*j)->started("discovery"));
    ASSERT_TRUE((*j)->ended("discovery", {ItemState::Success, "found", "", "", {}}));
    ASSERT_TRUE((*j)->recordFacts(ipchange::recordWithoutSecrets(record())));
    ASSERT_TRUE((*j)->started("1.1"));
    ASSERT_TRUE((*j)->command("1.1", "sudo cp -rf a b"));
    ASSERT_TRUE(
        (*j)->ended("1.1", {ItemState::Failed, "备份失败", "exit 1", "sudo cp -rf a b", {}}));
    ASSERT_TRUE((*j)->started("1.1"));
    ASSERT_TRUE((*j)->ended("1.1", {ItemState::Success, "备份成功", "", "sudo cp -rf a b", {}}));
    ASSERT_TRUE((*j)->started("1.2"));
    ASSERT_TRUE((*j)->ended("1.2", {ItemState::Cancelled, "操作员已取消", "", "", {}}));
  }
  auto path = journalPath(folder_, id);
  ASSERT_TRUE(path);
#ifndef _WIN32
  // Owner-only by its modes; on Windows by its access list (the platform tests check that), as
  // mode bits there only say whether a file is read-only.
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  auto read = readJournal(*path, ipchange::changePlan());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->id, id);
  EXPECT_EQ(read->cluster, "198.51.100.11");
  EXPECT_EQ(read->by.program, "run");
  EXPECT_EQ(read->state, ChangeState::Unfinished);
  EXPECT_EQ(read->skippedLines, 0);
  ASSERT_EQ(read->runs.size(), 4u);
  // The latest run of an item counts: 1.1 failed once, then succeeded.
  ASSERT_NE(read->latestRun("1.1"), nullptr);
  EXPECT_EQ(read->latestRun("1.1")->state, ItemState::Success);
  EXPECT_EQ(read->latestRun("1.1")->phase, 1);
  EXPECT_EQ(read->latestRun("1.1")->server, "CM");
  EXPECT_EQ(read->firstNotDone(), "1.2");
  EXPECT_EQ(read->record.value("clusterName", ""), "tesk01");
  EXPECT_FALSE(read->record.contains("mysqlPassword"));
  EXPECT_EQ(read->record["hubServer"].value("sshKeyFile", ""), "/home/op/.ssh/id_ed25519");
  expectNoSecrets();

  const std::string text = changeRecordText(*read);
  EXPECT_NE(text.find("1.1         CM     failed"), std::string::npos) << text;
  EXPECT_NE(text.find("command: sudo cp -rf a b"), std::string::npos) << text;
  EXPECT_NE(text.find("Validation:  not run"), std::string::npos) << text;
  const ordered_json json = changeRecordJson(*read);
  EXPECT_EQ(json["steps"].size(), 4u);
  EXPECT_EQ(json["steps"][3]["state"], "cancelled");
}

TEST_F(JournalTest, ACutLastLineIsIgnoredAndARunningItemReadsAsInterrupted) {
  std::string id;
  {
    auto j = beginChange(folder_, record(), "window");
    ASSERT_TRUE(j);
    id = (*j)->id();
    ASSERT_TRUE((*j)->started("4.1"));
    ASSERT_TRUE((*j)->ended("4.1", {ItemState::Success, "ok", "", "", {}}));
    ASSERT_TRUE((*j)->started("4.2"));
    ASSERT_TRUE((*j)->command("4.2", "sudo sed -i 's/a/b/' f"));
  }
  auto path = *journalPath(folder_, id);
  {
    // The program died in the middle of its next line.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << R"({"event":"end","item":"4.2","at":"2026-12-)";
  }
  auto read = readJournal(path, ipchange::changePlan());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->skippedLines, 1);
  ASSERT_NE(read->latestRun("4.2"), nullptr);
  EXPECT_EQ(read->latestRun("4.2")->state, ItemState::Interrupted);
  EXPECT_EQ(read->latestRun("4.2")->command, "sudo sed -i 's/a/b/' f");
  EXPECT_EQ(read->lastRun()->id, "4.2");

  // Going on: the interrupted run is closed as such, and new lines start on a line of their own.
  {
    auto j = ChangeJournal::resume(folder_, id, "run");
    ASSERT_TRUE(j) << j.error().text();
    ASSERT_TRUE((*j)->started("4.2"));
    ASSERT_TRUE((*j)->ended("4.2", {ItemState::Success, "ok", "", "", {}}));
  }
  read = readJournal(path, ipchange::changePlan());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->skippedLines, 1);
  int runsOf42 = 0;
  for (const auto& r : read->runs) runsOf42 += r.id == "4.2" ? 1 : 0;
  EXPECT_EQ(runsOf42, 2);
  EXPECT_EQ(read->runs[1].state, ItemState::Interrupted);
  EXPECT_EQ(read->latestRun("4.2")->state, ItemState::Success);
  EXPECT_EQ(read->firstNotDone(), "discovery");
}

// An outcome's message keeps its key and values in the journal, beside the text, so a door that
// reads the change back shows it in its own language; a journal written before they were kept
// reads as it did, its messages without parts.
TEST_F(JournalTest, AMessagesKeyAndValuesAreKeptBesideItsText) {
  std::string id;
  const Message done = Message::of("configUpdatesDone", {{"done", "3"}, {"total", "4"}});
  {
    auto j = beginChange(folder_, record(), "window");
    ASSERT_TRUE(j);
    id = (*j)->id();
    Outcome o{ItemState::Failed, messageText(done), "exit 1", "", {}};
    o.messageParts = {done};
    ASSERT_TRUE((*j)->started("4.1"));
    ASSERT_TRUE((*j)->ended("4.1", o));
  }
  auto path = *journalPath(folder_, id);
  {
    // A line as an older program wrote it.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << R"({"event":"start","item":"4.2","at":"2026-12-16T10:00:00Z"})"
        << "\n"
        << R"({"event":"end","item":"4.2","at":"2026-12-16T10:00:01Z","state":"success",)"
        << R"("message":"配置更新成功","error":"","command":""})"
        << "\n";
  }
  auto read = readJournal(path, ipchange::changePlan());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->skippedLines, 0);
  const JournalItem* keyed = read->latestRun("4.1");
  ASSERT_NE(keyed, nullptr);
  EXPECT_EQ(keyed->message, "完成 3/4 个配置更新");
  EXPECT_EQ(keyed->messageParts, std::vector<Message>{done});
  const JournalItem* old = read->latestRun("4.2");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->message, "配置更新成功");
  EXPECT_TRUE(old->messageParts.empty());

  const ordered_json item = *keyed;
  std::vector<std::string> keys;
  for (const auto& [k, v] : item.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "phase", "server", "state", "started", "ended",
                                            "message", "messageParts", "error", "command"}));
  EXPECT_EQ(item["messageParts"].dump(),
            R"([{"key":"configUpdatesDone","values":{"done":"3","total":"4"}}])");
  EXPECT_FALSE(ordered_json(*old).contains("messageParts"));
}

TEST_F(JournalTest, OneProgramPerClusterAndTheLockNamesItsHolder) {
  auto first = beginChange(folder_, record(), "window");
  ASSERT_TRUE(first) << first.error().text();
  auto second = beginChange(folder_, record(), "run");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("being changed by window"), std::string::npos)
      << second.error().text();
  EXPECT_NE(second.error().text().find("since"), std::string::npos);
  // Nor may another program go on with the held change, or discard it.
  EXPECT_FALSE(ChangeJournal::resume(folder_, (*first)->id(), "run"));
  auto listed = unfinishedJournals(folder_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE((*listed)[0].heldBy.has_value());
  EXPECT_EQ((*listed)[0].heldBy->program, "window");
  // Another cluster is free.
  EXPECT_TRUE(beginChange(folder_, record("198.51.100.99"), "run"));

  const std::string id = (*first)->id();
  first->reset();  // the program ends: its lock with it
  auto again = ChangeJournal::resume(folder_, id, "run");
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE((*again)->close(ChangeState::Discarded));
  EXPECT_FALSE(ChangeJournal::resume(folder_, id, "run")) << "a discarded change goes on";
  listed = unfinishedJournals(folder_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);  // the other cluster's
  auto all = listJournals(folder_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(JournalTest, IdsThatAreNoJournalNameAreRefused) {
  for (const char* bad : {"", "../x", "a/b", "20261216-120000-ABCDEF", "x.journal"}) {
    EXPECT_FALSE(journalPath(folder_, bad)) << bad;
  }
  EXPECT_TRUE(journalPath(folder_, "20261216-120000-abcdef"));
}

// The page's step call, through the dispatcher, while a change is held: on the disk as started
// with its command before its outcome, however the step ends (here: nothing listens on port 1).
TEST_F(JournalTest, TheDispatcherRecordsTheStepsOfTheHeldChange) {
  // Absolute as the program wants it: on Windows a path without a drive is not.
  EnvGuard dataDir("TESK_DATA_DIR", fs::absolute(root_).string());
  testing::FakeCmMark cm;
  {
    app::Dispatcher d(nullptr, 2, "window", cm.factory());
    const ordered_json r = record();
    app::Answer begun = d.Call("BeginChange", ordered_json::array({r}).dump());
    ASSERT_TRUE(begun.ok) << begun.payload;
    const std::string id = ordered_json::parse(begun.payload)["id"];
    ASSERT_TRUE(cm.mark());
    EXPECT_EQ(cm.mark()->change, id);
    app::Answer step = d.Call("ExecuteServiceStep", ordered_json::array({r, "3.1.1"}).dump());
    ASSERT_TRUE(step.ok) << step.payload;
    EXPECT_EQ(ordered_json::parse(step.payload)["success"], false);
    // A call that is not an item of the change is not recorded.
    d.Call("Greet", R"(["x"])");

    app::Answer view = d.Call("ReadChange", ordered_json::array({id}).dump());
    ASSERT_TRUE(view.ok) << view.payload;
    const ordered_json v = ordered_json::parse(view.payload);
    ASSERT_EQ(v["items"].size(), 1u) << v.dump(2);
    EXPECT_EQ(v["items"][0]["id"], "3.1.1");
    EXPECT_EQ(v["items"][0]["state"], "failed");
    EXPECT_NE(v["items"][0]["command"].get<std::string>().find("dm_server"), std::string::npos)
        << v.dump(2);
    EXPECT_EQ(v["resumeFrom"], "3.1.1");  // goes on at the step that failed
    app::Answer text = d.Call("ChangeRecord", ordered_json::array({id, "text"}).dump());
    ASSERT_TRUE(text.ok);
    EXPECT_NE(text.payload.find("3.1.1"), std::string::npos);

    // Held by this program: listed as held, and leaving lets go of it.
    app::Answer open = d.Call("UnfinishedChanges", "[]");
    ASSERT_TRUE(open.ok);
    EXPECT_FALSE(ordered_json::parse(open.payload)[0]["heldBy"].is_null());
    ASSERT_TRUE(d.Call("LeaveChange", "[]").ok);
    open = d.Call("UnfinishedChanges", "[]");
    EXPECT_TRUE(ordered_json::parse(open.payload)[0]["heldBy"].is_null());
    EXPECT_TRUE(cm.mark()) << "a change left unfinished stays marked";
    ASSERT_TRUE(d.Call("DiscardChange", ordered_json::array({id}).dump()).ok);
    open = d.Call("UnfinishedChanges", "[]");
    EXPECT_TRUE(ordered_json::parse(open.payload).empty());
    // Discarded by the program that had its record: the mark is gone with it.
    EXPECT_EQ(cm.text(), "");
  }
  expectNoSecrets();
  for (const auto& sent : cm.script().sent) {
    for (const char* secret : kSecrets) {
      EXPECT_EQ((sent.command + sent.input).find(secret), std::string::npos) << secret;
    }
  }
}

// A backup's copies go from its answer into the journal, and back out to the restore: only the
// latest successful run of each backup counts, and a time stamp picks the change that has it.
TEST_F(JournalTest, BackupCopiesAreRecordedAndFoundForTheRestore) {
  const std::string sum(64, 'c');
  auto backup = [&](const std::string& stamp, bool ok) {
    ipchange::StepResult r = ipchange::StepResult::begin("1.2", "备份 CM config.ini", "CM");
    r.command = "sudo cp";
    r.Complete(ok, ok ? "备份成功" : "备份失败", "");
    r.copies = {{"1.2", "CM", fmt::format("/tmp/cm_config_{}.ini", stamp), "/home/env/config.ini",
                 42, sum}};
    return r;
  };
  std::string older, newer;
  for (auto [stamp, into] : {std::pair{"20261218010101", &older}, {"20261218020202", &newer}}) {
    auto j = beginChange(folder_, record(), "run");
    ASSERT_TRUE(j) << j.error().text();
    *into = (*j)->id();
    const workflow::Outcome failed = ipchange::outcomeOf(backup("20990101000000", false));
    EXPECT_TRUE(failed.copies.empty()) << "a failed backup records no copy";
    const workflow::Outcome o = ipchange::outcomeOf(backup(stamp, true));
    ASSERT_EQ(o.copies.size(), 1u);
    ASSERT_TRUE((*j)->started("1.2"));
    ASSERT_TRUE((*j)->ended("1.2", o));
    ASSERT_TRUE((*j)->started("R1.2"));
    ASSERT_TRUE((*j)->ended("R1.2", {ItemState::Success, "恢复成功", "", "sudo cp", {}}));
    ASSERT_TRUE((*j)->close(ChangeState::Completed));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // ids and order by the second
  }
  auto latest = findCopies(folder_, ipchange::changePlan(), "198.51.100.11", "", "");
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->change, newer);
  ASSERT_EQ(latest->copies.size(), 1u);
  const auto& c = latest->copies[0];
  EXPECT_EQ(c.backupId, "1.2");
  EXPECT_EQ(c.server, "CM");
  EXPECT_EQ(c.copy, "/tmp/cm_config_20261218020202.ini");
  EXPECT_EQ(c.target, "/home/env/config.ini");
  EXPECT_EQ(c.size, 42u);
  EXPECT_EQ(c.sha256, sum);

  auto byStamp = findCopies(folder_, ipchange::changePlan(), "198.51.100.11", "", "20261218010101");
  ASSERT_TRUE(byStamp) << byStamp.error().text();
  EXPECT_EQ(byStamp->change, older);
  EXPECT_FALSE(findCopies(folder_, ipchange::changePlan(), "198.51.100.11", "", "20000101000000"));
  EXPECT_FALSE(findCopies(folder_, ipchange::changePlan(), "198.51.100.99", "", ""))
      << "another cluster's copies";
  EXPECT_EQ(findCopies(folder_, ipchange::changePlan(), "198.51.100.11", older, "")->change, older);
  // The restore is an item of the change's view, after the plan's.
  auto j = readJournal(*journalPath(folder_, newer), ipchange::changePlan());
  ASSERT_TRUE(j);
  const auto items = j->latest();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "1.2");
  EXPECT_EQ(items[1].id, "R1.2");
  EXPECT_EQ(items[1].state, ItemState::Success);
  expectNoSecrets();
}

// Putting copies back outside a change writes to the cluster too: it is refused while another
// program drives the cluster, keeps others off it while it runs, and uses the copies of the
// change it was told (a time stamp picks an older change), not merely the newest.
TEST_F(JournalTest, ARestoreOutsideAChangeHoldsTheClusterLock) {
  const std::string sum(64, 'c');
  std::vector<std::string> ids;
  for (const char* stamp : {"20261218010101", "20261218020202"}) {
    auto j = beginChange(folder_, record(), "run");
    ASSERT_TRUE(j) << j.error().text();
    ids.push_back((*j)->id());
    ipchange::BackupCopy c{
        "1.2", "CM", fmt::format("/tmp/cm_config_{}.ini", stamp), "/home/env/config.ini", 42, sum};
    ASSERT_TRUE((*j)->started("1.2"));
    ASSERT_TRUE((*j)->ended("1.2", {ItemState::Success, "备份成功", "", "sudo cp", {c}}));
    ASSERT_TRUE((*j)->close(ChangeState::Completed));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // ids and order by the second
  }
  // Absolute as the program wants it: on Windows a path without a drive is not.
  const fs::path data = fs::absolute(root_);
  EnvGuard dataDir("TESK_DATA_DIR", data.string());
  {
    app::Dispatcher d(nullptr, 2, "window");
    const ordered_json restore = ordered_json::array({record(), "1.2", false});
    {
      auto other = beginChange(folder_, record(), "run");
      ASSERT_TRUE(other) << other.error().text();
      app::Answer refused = d.Call("RestoreBackup", restore.dump());
      EXPECT_FALSE(refused.ok);
      EXPECT_NE(refused.payload.find("not run"), std::string::npos) << refused.payload;
      EXPECT_NE(refused.payload.find("being changed by run"), std::string::npos) << refused.payload;
      // Reading the copies and their comparison take no lock.
      EXPECT_TRUE(d.Call("BackupCopies", ordered_json::array({record()}).dump()).ok);
      ASSERT_TRUE((*other)->close(ChangeState::Discarded));
    }

    ChangeKeeper& keeper = d.Change();
    {
      auto lock = keeper.lockFor("198.51.100.11");
      ASSERT_TRUE(lock) << lock.error().text();
      ASSERT_TRUE(*lock);
      auto meanwhile = beginChange(folder_, record(), "run");
      ASSERT_FALSE(meanwhile);
      EXPECT_NE(meanwhile.error().text().find("being changed by window"), std::string::npos);
      // Reading the copies and their comparison still take no lock.
      EXPECT_TRUE(d.Call("BackupCopies", ordered_json::array({record()}).dump()).ok);
    }

    ASSERT_TRUE(keeper.holdForRestore("198.51.100.11", ids[0]));
    EXPECT_EQ(keeper.copiesOf(), ids[0]);
    app::Answer copies = d.Call("BackupCopies", ordered_json::array({record()}).dump());
    ASSERT_TRUE(copies.ok) << copies.payload;
    const ordered_json listed = ordered_json::parse(copies.payload);
    EXPECT_EQ(listed["change"], ids[0]);
    EXPECT_EQ(listed["copies"][0]["copy"], "/tmp/cm_config_20261218010101.ini");
    // The held lock serves this program's own restores and keeps the others off.
    auto own = keeper.lockFor("198.51.100.11");
    ASSERT_TRUE(own) << own.error().text();
    auto meanwhile = beginChange(folder_, record(), "run");
    ASSERT_FALSE(meanwhile);
    EXPECT_NE(meanwhile.error().text().find("being changed by window"), std::string::npos);
    own->reset();
    keeper.leave();
    EXPECT_EQ(keeper.copiesOf(), "");
    auto after = beginChange(folder_, record(), "run");
    ASSERT_TRUE(after) << after.error().text();
  }
}

// Every kind of item result counts as the console counts it, typed at its source.
// A relative TESK_DATA_DIR would put the journals wherever the program was started: refused, and
// nothing is listed, read or written in the working directory instead.
// A journal is a file anyone with the user's rights may have edited: a record of another shape is
// read as no record, and the change record shows what it can instead of failing.
TEST(JournalText, ARecordOfAnotherShapeReadsAsNoRecord) {
  struct Case {
    const char* name;
    std::string record;
    std::string oldAddresses;
  };
  const std::vector<Case> cases = {
      {"null", "null", "Old addresses: CM , SBC , Proxy "},
      {"a text", R"("x")", "Old addresses: CM , SBC , Proxy "},
      {"addresses not texts", R"({"oldIPs":{"cm":7,"sbc":null,"proxy":"203.0.113.13"}})",
       "Old addresses: CM , SBC , Proxy 203.0.113.13"},
      {"addresses not an object", R"({"oldIPs":[1,2]})", "Old addresses: CM , SBC , Proxy "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = R"({"event":"begin","id":"x-1","record":)" + c.record + "}\n";
    auto j = parseJournal(text, ipchange::changePlan());
    EXPECT_TRUE(j.record.is_object());
    std::string shown;
    EXPECT_NO_THROW(shown = changeRecordText(j));
    EXPECT_NE(shown.find(c.oldAddresses + "\n"), std::string::npos) << shown;
    EXPECT_NO_THROW((void)changeRecordJson(j).dump());
  }
}

TEST(JournalFolder, ARelativeDataDirIsRefused) {
  EnvGuard dataDir("TESK_DATA_DIR", std::string("relative-journals"));
  auto folder = findJournalFolder();
  ASSERT_FALSE(folder) << folder->string();
  const std::string why =
      "no private place for the change journals: TESK_DATA_DIR must be an absolute path, not "
      "\"relative-journals\"";
  EXPECT_EQ(folder.error().text(), why);
  EXPECT_TRUE(journalFolder().empty());
  auto listed = listJournals(journalFolder());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), why);
  auto begun = beginChange(journalFolder(), record(), "window");
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().text(), why);
  EXPECT_FALSE(fs::exists("relative-journals"));
}

TEST(ItemOutcome, ResultsCountAsTheConsoleCountsThem) {
  auto step = [](bool ok, bool cancelledCall) {
    ipchange::StepResult r = ipchange::StepResult::begin("1.1");
    r.Complete(ok, ok ? "备份成功" : "备份失败", "");
    auto token = std::make_shared<CancelToken>();
    if (cancelledCall) token->cancel();
    ScopedCancel scope(token);
    workflow::markIfCancelled(r);
    return ipchange::outcomeOf(r);
  };
  auto dns = [](std::initializer_list<std::pair<const char*, bool>> checked) {
    std::map<std::string, ipchange::DNSCheckResult> m;
    for (auto [server, match] : checked) {
      m[server] = {std::string(server) + ".example", "203.0.113.1", match ? "203.0.113.1" : "",
                   match, match ? "" : "no such host"};
    }
    return ipchange::outcomeOf(m);
  };
  std::vector<ipchange::IPSwitchResult> switched = {
      {"CM", "198.51.100.11", "203.0.113.11", true, "切换成功\n", ""},
      {"SBC", "198.51.100.12", "203.0.113.12", false, "切换失败", "refused"}};
  struct Case {
    const char* what;
    workflow::Outcome got;
    ItemState want;
  };
  const Case cases[] = {
      {"a step that succeeded", step(true, false), ItemState::Success},
      {"a step whose call was cancelled", step(true, true), ItemState::Cancelled},
      {"a step that failed", step(false, false), ItemState::Failed},
      {"a call cancelled", workflow::failedCall("cancelled", true), ItemState::Cancelled},
      {"a call failed", workflow::failedCall("why", false), ItemState::Failed},
      {"one domain elsewhere", dns({{"cm", true}, {"sbc", false}}), ItemState::Failed},
      {"every domain as expected", dns({{"cm", true}, {"sbc", true}}), ItemState::Success},
      {"no domain checked", dns({}), ItemState::Failed},
      {"one server not switched", ipchange::outcomeOf(switched), ItemState::Failed},
      {"clocks in step", precheck::outcomeOf(precheck::TimeSyncResult{true, {}, 0, "ok"}),
       ItemState::Success},
      {"validation 3/4", ipchange::outcomeOf(ipchange::AllValidationResult{false, {}, "3/4"}),
       ItemState::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.status, c.want) << c.what;
  EXPECT_EQ(cases[1].got.message, "操作员已取消");
  EXPECT_EQ(cases[5].got.message,
            "cm cm.example -> 203.0.113.1 (expected 203.0.113.1); "
            "sbc sbc.example -> ? (expected 203.0.113.1)");
  EXPECT_EQ(cases[5].got.error, "sbc: no such host");
  EXPECT_EQ(cases[8].got.message, "CM: 切换成功; SBC: 切换失败");
  EXPECT_EQ(cases[8].got.error, "SBC: refused");
}

}  // namespace
}  // namespace tesk::workflow
