// The change's mark on the CM over a scripted executor: its text, what a found mark means to a
// change that begins or goes on, how the CM's answers are read, and what the commands carry. The
// root shell's scripts themselves run on the simulated cluster.
#include "ipchange/cluster_mark.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/change_config.h"
#include "support/fake_executor.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;
using ::testing::HasSubstr;
using ::testing::Not;
using workflow::ChangeState;

ClusterMark markOf(std::string change) {
  return ClusterMark{std::move(change),      "ops-laptop",   "alice", "run",
                     "2026-12-16T12:00:00Z", "198.51.100.11"};
}

IPChangeConfig withPasswords() {
  IPChangeConfig c = testing::changeConfig();
  c.cmServer.sshPassword = "pw-cm-Mk1";
  c.sbcServer.sshPassword = "pw-sbc-Mk2";
  return c;
}

TEST(ClusterMark, TextNamesTheChangeFirstAndReadsBack) {
  const ClusterMark m = markOf("20261216-120000-abcdef");
  const std::string text = markText(m);
  EXPECT_TRUE(text.starts_with(R"({"change":"20261216-120000-abcdef",)")) << text;
  EXPECT_EQ(text.back(), '\n');
  auto back = parseMark(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(markText(*back), text);
  EXPECT_EQ(markHolder(m),
            "change 20261216-120000-abcdef of alice on ops-laptop (run) since "
            "2026-12-16T12:00:00Z");

  for (const char* bad : {"", "not json", "[1,2]", R"({"machine":"ops-laptop"})",
                          R"({"change":""})", R"({"change":42})"}) {
    EXPECT_FALSE(parseMark(bad)) << bad;
  }
}

TEST(ClusterMark, WhatAFoundMarkMeans) {
  const std::map<std::string, ChangeState> here = {
      {"20261216-100000-aaaaaa", ChangeState::Completed},
      {"20261216-110000-bbbbbb", ChangeState::Discarded},
      {"20261216-120000-cccccc", ChangeState::Unfinished},
  };
  const auto stateHere = [&](std::string_view id) -> std::optional<ChangeState> {
    auto it = here.find(std::string(id));
    if (it == here.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    const char* label;
    std::optional<ClusterMark> found;
    std::string change;  // empty: a change about to begin
    MarkFinding want;
  } cases[] = {
      {"no mark, beginning", std::nullopt, "", MarkFinding::Absent},
      {"no mark, going on", std::nullopt, "20261216-120000-cccccc", MarkFinding::Absent},
      {"its own", markOf("20261216-120000-cccccc"), "20261216-120000-cccccc", MarkFinding::Ours},
      {"completed here", markOf("20261216-100000-aaaaaa"), "", MarkFinding::Stale},
      {"discarded here", markOf("20261216-110000-bbbbbb"), "20261216-120000-cccccc",
       MarkFinding::Stale},
      {"unfinished here, beginning", markOf("20261216-120000-cccccc"), "",
       MarkFinding::UnfinishedHere},
      {"another unfinished here, going on", markOf("20261216-120000-cccccc"),
       "20261216-130000-dddddd", MarkFinding::UnfinishedHere},
      {"not in this machine's journals", markOf("20261216-140000-eeeeee"), "",
       MarkFinding::Elsewhere},
      {"not here, going on", markOf("20261216-140000-eeeeee"), "20261216-120000-cccccc",
       MarkFinding::Elsewhere},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judgeMark(c.found, c.change, stateHere), c.want) << c.label;
  }
  // Without journals to ask, every mark is another's.
  EXPECT_EQ(judgeMark(markOf("20261216-100000-aaaaaa"), "", {}), MarkFinding::Elsewhere);
}

TEST(ClusterMark, TheCmsAnswersAreRead) {
  const std::string other = markText(markOf("20261216-140000-eeeeee"));
  struct Case {
    const char* label;
    Result<std::string> reply;
    bool ok;
    std::optional<std::string> change;
    std::string says;
  } cases[] = {
      {"no mark", std::string("absent\n"), true, std::nullopt, ""},
      {"a mark", "mark\n" + other, true, "20261216-140000-eeeeee", ""},
      {"a file that is no mark", std::string("mark\n{\"oops\n"), false, std::nullopt,
       "--clear-mark"},
      {"an answer of something else", std::string("Last login: today\n"), false, std::nullopt,
       "unexpected answer"},
      {"sudo refused", std::unexpected(testing::commandFailed("sudo: a password is required")),
       false, std::nullopt, "cannot read the change mark on the CM"},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<FakeScript>();
    s->rules.push_back({std::string(kMarkFile), c.reply});
    auto found = readMark(withPasswords(), fakeFactory(s));
    ASSERT_EQ(bool(found), c.ok) << c.label;
    if (found) {
      ASSERT_EQ(found->has_value(), c.change.has_value()) << c.label;
      if (c.change) {
        EXPECT_EQ((*found)->change, *c.change) << c.label;
      }
    } else {
      EXPECT_THAT(found.error().text(), HasSubstr(c.says)) << c.label;
    }
    ASSERT_EQ(s->sent.size(), 1u) << c.label;
    EXPECT_EQ(s->sent[0].host, "203.0.113.11") << "the CM, at the address the steps reach it by";
    EXPECT_TRUE(s->sent[0].command.starts_with("sudo sh -c '")) << s->sent[0].command;
    EXPECT_EQ(s->opened, s->closed) << c.label;
  }
  // The CM out of reach.
  auto s = std::make_shared<FakeScript>();
  s->refuse.emplace("203.0.113.11", Error("connection refused", ErrorKind::ConnectionRefused));
  auto found = readMark(withPasswords(), fakeFactory(s));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), ErrorKind::ConnectionRefused);
}

TEST(ClusterMark, TakingWritesTheWholeMarkOnStandardInputOnlyOverTheOneJudged) {
  const ClusterMark mine = markOf("20261216-150000-ffffff");
  struct Case {
    const char* label;
    std::string replacing;
    std::string reply;
    bool ok;
    std::string says;
  } cases[] = {
      {"no mark", "", "taken\n", true, ""},
      {"over a stale one", "20261216-100000-aaaaaa", "taken\n", true, ""},
      {"another came first", "", "held\n" + markText(markOf("20261216-140000-eeeeee")), false,
       "marked meanwhile by change 20261216-140000-eeeeee of alice on ops-laptop"},
      // Two steps of a change that both found the mark missing: the second finds the first's.
      {"the same change came first", "", "held\n" + markText(mine), true, ""},
      {"an answer of something else", "", "nothing\n", false, "unexpected answer"},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<FakeScript>();
    s->sudoPassword = true;
    s->reply("mktemp", c.reply);
    auto taken = takeMark(withPasswords(), mine, c.replacing, fakeFactory(s));
    EXPECT_EQ(bool(taken), c.ok) << c.label;
    if (!taken) {
      EXPECT_THAT(taken.error().text(), HasSubstr(c.says)) << c.label;
    }
    ASSERT_EQ(s->sent.size(), 1u) << c.label;
    const auto& sent = s->sent[0];
    EXPECT_EQ(sent.input, markText(mine)) << c.label;
    EXPECT_THAT(sent.command, HasSubstr("ln \"$T\" \"$F\"")) << c.label;
    EXPECT_THAT(sent.command, HasSubstr("chmod 0700 \"$D\"")) << c.label;
    if (c.replacing.empty()) {
      EXPECT_THAT(sent.command, Not(HasSubstr("mv -f"))) << c.label;
    } else {
      EXPECT_THAT(sent.command, HasSubstr(fmt::format(R"("{{\"change\":\"{}\",")", c.replacing)))
          << c.label;
    }
    for (const std::string secret : {"pw-cm-Mk1", "pw-sbc-Mk2", "Sim'pass#42"}) {
      EXPECT_THAT(sent.command + sent.input, Not(HasSubstr(secret))) << c.label;
    }
  }
  // An id that is no journal's would stand in a root shell's script: nothing is sent.
  for (const std::string bad : {"x'; rm -rf /; '", "$(reboot)"}) {
    auto s = std::make_shared<FakeScript>();
    EXPECT_FALSE(takeMark(withPasswords(), markOf(bad), "", fakeFactory(s)));
    EXPECT_FALSE(takeMark(withPasswords(), mine, bad, fakeFactory(s)));
    EXPECT_FALSE(clearMark(withPasswords(), bad, fakeFactory(s)));
    EXPECT_TRUE(s->sent.empty()) << bad;
  }
}

TEST(ClusterMark, ClearingRemovesOnlyTheMarkOfTheChangeNamed) {
  const std::string other = markText(markOf("20261216-140000-eeeeee"));
  struct Case {
    const char* label;
    std::string change;
    std::string reply;
    bool ok;
    std::optional<std::string> removed;
  } cases[] = {
      {"no mark", "20261216-150000-ffffff", "absent\n", true, std::nullopt},
      {"its own", "20261216-140000-eeeeee", "cleared\n" + other, true, "20261216-140000-eeeeee"},
      {"another's", "20261216-150000-ffffff", "other\n" + other, false, std::nullopt},
      {"any", "", "cleared\n" + other, true, "20261216-140000-eeeeee"},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<FakeScript>();
    s->reply("echo cleared", c.reply);
    auto removed = clearMark(withPasswords(), c.change, fakeFactory(s));
    ASSERT_EQ(bool(removed), c.ok) << c.label;
    if (removed) {
      ASSERT_EQ(removed->has_value(), c.removed.has_value()) << c.label;
      if (c.removed) {
        EXPECT_EQ((*removed)->change, *c.removed) << c.label;
      }
    } else {
      EXPECT_EQ(removed.error().kind(), ErrorKind::InvalidInput) << c.label;
      EXPECT_THAT(removed.error().text(), HasSubstr("left as it is")) << c.label;
      EXPECT_THAT(removed.error().text(), HasSubstr("20261216-140000-eeeeee")) << c.label;
    }
    ASSERT_EQ(s->sent.size(), 1u);
    if (c.change.empty()) {
      EXPECT_THAT(s->sent[0].command, Not(HasSubstr("echo other"))) << c.label;
    } else {
      EXPECT_THAT(s->sent[0].command, HasSubstr(fmt::format(R"("{{\"change\":\"{}\",")", c.change)))
          << c.label;
    }
  }
}

}  // namespace
}  // namespace tesk::ipchange
