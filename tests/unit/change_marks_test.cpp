// The doors' decisions on the change's mark, through the dispatcher as the page calls it and
// through the keeper as `run` drives it, over a scripted CM: which marks refuse a new change and
// what the refusal says, which are replaced, the check at the first step of a resumed change, and
// the mark's removal when the change completes. Journals are real files.
#include "app/change_marks.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "ipchange/catalogue.h"
#include "ipchange/records.h"
#include "support/env_guard.h"
#include "unit/support/change_config.h"
#include "unit/support/fake_cm_mark.h"
#include "unit/support/scratch.h"
#include "workflow/change_keeper.h"
#include "workflow/journal.h"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;
using ipchange::ClusterMark;
using nlohmann::ordered_json;
using testing::FakeCmMark;
using ::testing::HasSubstr;

ipchange::IPChangeConfig record() {
  ipchange::IPChangeConfig r = testing::changeConfig();
  for (auto* s : {&r.cmServer, &r.sbcServer, &r.proxyServer, &r.hubServer}) {
    s->publicIP = s->publicIP.empty() ? "" : "127.0.0.1";
    s->sshPort = 1;  // nothing answers: the steps fail at once, the CM's mark is scripted
    s->sshUser = "velmora";
  }
  r.hubServer.jumpHost = std::make_shared<ssh::ServerConfig>(r.sbcServer);
  r.cmServer.sshPassword = "pw-cm-Cm1";
  r.newIPs.cm = "";  // the steps reach the CM where its record says
  return r;
}

std::string markOf(const std::string& change) {
  return ipchange::markText(
      ClusterMark{change, "night-desk", "bob", "window", "2026-12-16T01:00:00Z", "198.51.100.11"});
}

class ChangeMarksTest : public ::testing::Test {
 protected:
  ChangeMarksTest()
      : scratch_("tesk-marks"), data_("TESK_DATA_DIR", fs::absolute(scratch_.path()).string()) {}

  fs::path journals() const { return scratch_.path() / "journals"; }
  size_t journalCount() const {
    auto all = workflow::listJournals(journals());
    return all ? all->size() : 0;
  }
  // A change of the record's cluster made here, left as `state`.
  std::string changeHere(workflow::ChangeState state) {
    auto j = workflow::ChangeJournal::begin(journals(), ipchange::clusterOf(record()),
                                            ipchange::recordWithoutSecrets(record()), "run");
    EXPECT_TRUE(j) << j.error().text();
    if (!j) return {};
    const std::string id = (*j)->id();
    if (state != workflow::ChangeState::Unfinished) {
      EXPECT_TRUE((*j)->close(state));
    }
    return id;
  }
  bool sentAny(FakeCmMark& cm, const char* fragment) {
    for (const auto& c : cm.script().commands()) {
      if (c.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  testing::ScratchDir scratch_;
  testing::EnvGuard data_;
};

TEST_F(ChangeMarksTest, ANewChangeIsMarkedUnlessTheMarkNamesAChangeThatStillHoldsTheCluster) {
  const std::string discarded = changeHere(workflow::ChangeState::Discarded);
  const std::string completed = changeHere(workflow::ChangeState::Completed);
  struct Case {
    const char* label;
    std::string planted;
    bool begins;
    std::vector<std::string> says;
  } cases[] = {
      {"no mark", "", true, {}},
      {"left by a change discarded here", markOf(discarded), true, {}},
      {"left by a change completed here", markOf(completed), true, {}},
      {"a change made elsewhere",
       markOf("20261216-010000-0e0e0e"),
       false,
       {"is being changed from elsewhere",
        "change 20261216-010000-0e0e0e of bob on night-desk (window) since 2026-12-16T01:00:00Z",
        "tesk-ipchange run --clear-mark SETTINGS"}},
      {"a text that is no mark", "garbage\n", false, {"--clear-mark"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeCmMark cm;
    cm.plant(c.planted);
    const size_t before = journalCount();
    Dispatcher d(nullptr, 2, "window", cm.factory());
    Answer a = d.Call("BeginChange", ordered_json::array({record()}).dump());
    ASSERT_EQ(a.ok, c.begins) << a.payload;
    if (c.begins) {
      const std::string id = ordered_json::parse(a.payload)["id"];
      ASSERT_TRUE(cm.mark());
      const ClusterMark m = *cm.mark();
      EXPECT_EQ(m.change, id);
      EXPECT_EQ(m.program, "window");
      EXPECT_EQ(m.cluster, "198.51.100.11");
      EXPECT_FALSE(m.machine.empty());
      EXPECT_FALSE(m.user.empty());
      EXPECT_FALSE(m.since.empty());
      EXPECT_EQ(cm.text().find("pw-cm-Cm1"), std::string::npos);
      EXPECT_EQ(journalCount(), before + 1);
      ASSERT_TRUE(d.Call("DiscardChange", ordered_json::array({id}).dump()).ok);
      EXPECT_EQ(cm.text(), "") << "discarded by the program holding its record";
    } else {
      EXPECT_EQ(a.kind, FailureKind::InvalidInput);
      for (const auto& s : c.says) EXPECT_THAT(a.payload, HasSubstr(s));
      EXPECT_EQ(journalCount(), before) << "a refused change leaves no journal";
      EXPECT_FALSE(sentAny(cm, "mktemp")) << "nothing was written on the CM";
      EXPECT_EQ(cm.text(), c.planted);
    }
  }

  // A change unfinished here: go on with it or close it first.
  const std::string open = changeHere(workflow::ChangeState::Unfinished);
  FakeCmMark cm;
  cm.plant(markOf(open));
  Dispatcher d(nullptr, 2, "window", cm.factory());
  Answer a = d.Call("BeginChange", ordered_json::array({record()}).dump());
  ASSERT_FALSE(a.ok);
  EXPECT_THAT(a.payload, HasSubstr("tesk-ipchange run --resume " + open));
  EXPECT_THAT(a.payload, HasSubstr("tesk-ipchange run --abandon " + open));

  // The CM out of reach: nothing is begun, since nobody could tell who drives the cluster.
  auto unreachable = std::make_shared<testing::FakeScript>();
  unreachable->refuse.emplace("127.0.0.1",
                              Error("connection refused", ErrorKind::ConnectionRefused));
  Dispatcher cut(nullptr, 2, "window", testing::fakeFactory(unreachable));
  const size_t before = journalCount();
  a = cut.Call("BeginChange", ordered_json::array({record()}).dump());
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.kind, FailureKind::Connect);
  EXPECT_THAT(a.payload, HasSubstr("no change was begun"));
  EXPECT_EQ(journalCount(), before);
}

TEST_F(ChangeMarksTest, AChangeMarkedMeanwhileIsClosedBeforeAnyStep) {
  FakeCmMark cm;
  // Another program's mark lands between the read and the write.
  cm.script().onSend = [&cm](const std::string& command) {
    if (command.find("mktemp") != std::string::npos) cm.plant(markOf("20261216-010000-0e0e0e"));
  };
  Dispatcher d(nullptr, 2, "window", cm.factory());
  Answer a = d.Call("BeginChange", ordered_json::array({record()}).dump());
  ASSERT_FALSE(a.ok);
  EXPECT_THAT(a.payload, HasSubstr("marked meanwhile by change 20261216-010000-0e0e0e of bob"));
  auto open = workflow::unfinishedJournals(journals());
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty()) << "the unmarked change stays closed";
}

TEST_F(ChangeMarksTest, AResumedChangeChecksItsMarkBeforeItsNextStep) {
  FakeCmMark cm;
  Dispatcher d(nullptr, 2, "window", cm.factory());
  const ordered_json r = record();
  Answer begun = d.Call("BeginChange", ordered_json::array({r}).dump());
  ASSERT_TRUE(begun.ok) << begun.payload;
  const std::string id = ordered_json::parse(begun.payload)["id"];
  ASSERT_TRUE(d.Call("LeaveChange", "[]").ok);

  // Someone cleared the mark and began elsewhere meanwhile.
  cm.plant(markOf("20261216-010000-0e0e0e"));
  ASSERT_TRUE(d.Call("ResumeChange", ordered_json::array({id}).dump()).ok);
  Answer refused = d.Call("ExecuteServiceStep", ordered_json::array({r, "3.1.1"}).dump());
  ASSERT_FALSE(refused.ok);
  EXPECT_THAT(refused.payload, HasSubstr("ExecuteServiceStep: not run: "));
  EXPECT_THAT(refused.payload, HasSubstr("change 20261216-010000-0e0e0e of bob on night-desk"));
  auto j = d.Change().read(id);
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->runs.empty()) << "a refused step is not journaled";

  // Their mark gone: the change is marked again and the step runs (and is journaled).
  cm.plant("");
  Answer ran = d.Call("ExecuteServiceStep", ordered_json::array({r, "3.1.1"}).dump());
  ASSERT_TRUE(ran.ok) << ran.payload;
  ASSERT_TRUE(cm.mark());
  EXPECT_EQ(cm.mark()->change, id);
  j = d.Change().read(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->runs.size(), 1u);
  // Checked once: a later step sends no second read.
  const size_t reads = [&] {
    size_t n = 0;
    for (const auto& c : cm.script().commands()) n += c.find("echo mark") != std::string::npos;
    return n;
  }();
  (void)d.Call("ExecuteServiceStep", ordered_json::array({r, "3.1.2"}).dump());
  size_t after = 0;
  for (const auto& c : cm.script().commands()) after += c.find("echo mark") != std::string::npos;
  EXPECT_EQ(after, reads);
}

// Completion, as `run` reaches it: the last item of the plan passing with every other done.
TEST_F(ChangeMarksTest, CompletingTheChangeRemovesItsMarkOrSaysWhyItStays) {
  for (const bool cmAnswers : {true, false}) {
    SCOPED_TRACE(cmAnswers ? "the CM answers" : "the CM gone when the change completes");
    FakeCmMark cm;
    workflow::ChangeKeeper keeper("run", ipchange::changePlan(), journals());
    ChangeMarks marks(keeper, "run", cm.factory());
    auto begun = marks.begin(record());
    ASSERT_TRUE(begun) << begun.error().text();
    const std::string id = begun->id;
    ASSERT_TRUE(cm.mark());
    if (!cmAnswers) cm.script().dropAfter = static_cast<int>(cm.script().commands().size());
    for (const auto& item : ipchange::changePlan().items) {
      ASSERT_TRUE(keeper.started(item.id));
      keeper.ended(item.id, {workflow::ItemState::Success, "ok", "", "", {}});
    }
    auto j = keeper.read(id);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->state, workflow::ChangeState::Completed);
    if (cmAnswers) {
      EXPECT_EQ(cm.text(), "");
      EXPECT_FALSE(marks.leftBehind());
    } else {
      EXPECT_TRUE(cm.mark());
      ASSERT_TRUE(marks.leftBehind());
      EXPECT_THAT(*marks.leftBehind(), HasSubstr("cannot remove the change mark on the CM"));
    }
    // Either way the next change from here may begin: a mark of a change completed here is stale.
    cm.script().dropAfter = -1;
    auto next = marks.begin(record());
    ASSERT_TRUE(next) << next.error().text();
    ASSERT_TRUE(cm.mark());
    EXPECT_EQ(cm.mark()->change, next->id);
    ASSERT_TRUE(keeper.discard(next->id));
    EXPECT_EQ(cm.text(), "");
  }
}

}  // namespace
}  // namespace tesk::app
