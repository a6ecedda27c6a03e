// The clock-skew check over scripted servers: threshold, failures as items, arrival order, and the
// verdict when too few clocks could be read to compare.
#include "precheck/time_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "unit/support/fake_executor.h"

using nlohmann::ordered_json;
using namespace tesk;
using namespace tesk::precheck;
using namespace tesk::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

namespace {

// Answers the two commands by their exact text; another command fails with status 127. Both
// replies end in a newline as date's own do, while the tests expect an item's time without it, so
// the check has to trim.
Handler clock(const std::string& unixTime, const std::string& text = "2025-03-07 14:05:09") {
  return table({{"date +%s", unixTime + "\n"}, {"date '+%Y-%m-%d %H:%M:%S'", text + "\n"}});
}

// The verdict rests on the largest reading minus the smallest: 1741327549 - 1741327500 = 49 in the
// row of four. A spread of 30 passes and 31 fails. A reply that is not a number still counts as a
// reading of 0, so the spread becomes the other clock's whole value.
TEST(TimeSync, ThresholdIsThirtySecondsInclusive) {
  struct Case {
    const char* name;
    std::vector<std::string> clocks;
    bool success;
    int64_t maxDiff;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"agreeing",
       {"1741327509", "1741327509", "1741327510"},
       true,
       1,
       "Time sync OK, max diff: 1s"},
      {"exactly 30", {"1741327509", "1741327539"}, true, 30, "Time sync OK, max diff: 30s"},
      {"31 apart",
       {"1741327509", "1741327540"},
       false,
       31,
       "Time out of sync! max diff: 31s (threshold: 30s)"},
      {"largest minus smallest of four",
       {"1741327520", "1741327500", "1741327549", "1741327510"},
       false,
       49,
       "Time out of sync! max diff: 49s (threshold: 30s)"},
      {"not a number reads as 0",
       {"1741327509", "date: invalid option"},
       false,
       1741327509,
       "Time out of sync! max diff: 1741327509s (threshold: 30s)"},
      {"one server alone", {"1741327509"}, true, 0, "Time sync OK, max diff: 0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFleet fleet;
    ServerMap servers;
    for (size_t i = 0; i < c.clocks.size(); ++i) {
      std::string address = fmt::format("203.0.113.{}", 11 + i);
      // The fleet and the server record get the same address, which is how a dial finds this
      // clock.
      fleet.add(address, clock(c.clocks[i]));
      servers[fmt::format("s{}", i)] = serverAt("cm", address);
    }
    TimeSyncResult r = checkTimeSync(servers, fleet.factory());
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.maxDiff, c.maxDiff);
    EXPECT_EQ(r.message, c.message);
    ASSERT_EQ(r.messageParts.size(), 1u);
    // The result holds its message twice, as text and as parts; rendering the parts must give the
    // same text.
    EXPECT_EQ(messageText(r.messageParts), r.message);
    EXPECT_EQ(r.items.size(), c.clocks.size());
    for (const auto& it : r.items) {
      EXPECT_EQ(it.time, "2025-03-07 14:05:09");
      // This holds for the unparsable clock too: its odd reply is a reading, not an error.
      EXPECT_EQ(it.error, "");
    }
  }
}

// With several servers, two readings are enough for a verdict, even if the other two failed. With
// fewer than two there is nothing to compare, so the result is no success and maxDiff stays 0.
// That differs from a map of one server, which passes on its single reading.
TEST(TimeSync, FailuresAreItemsAndTooFewAnswersAreNotASuccess) {
  const std::string refused =
      "failed to dial: dial tcp 203.0.113.13:1022: connect: connection refused";
  struct Case {
    const char* name;
    int answering;   // of the four servers, the first `answering` have clocks
    bool dateFails;  // the others connect but "date +%s" fails, instead of refusing
    bool success;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one unreachable, three agree", 3, false, true, "Time sync OK, max diff: 1s"},
      {"two answer", 2, false, true, "Time sync OK, max diff: 1s"},
      {"one of four answers", 1, false, false, "Time not checked: 1 of 4 servers answered"},
      {"none answers", 0, false, false, "Time not checked: 0 of 4 servers answered"},
      {"date fails on three", 1, true, false, "Time not checked: 1 of 4 servers answered"},
  };
  const std::vector<std::string> labels = {"cm", "hub", "proxy", "sbc"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFleet fleet;
    ServerMap servers;
    for (int i = 0; i < 4; ++i) {
      std::string address = fmt::format("203.0.113.{}", 11 + i);
      servers[labels[i]] = serverAt(labels[i], address);
      if (i < c.answering) {
        // Readings alternate between 1741327509 and 1741327510, so any two neighbours that answer
        // give a spread of exactly 1.
        fleet.add(address, clock(fmt::format("{}", 1741327509 + (i % 2))));
      } else if (c.dateFails) {
        // An empty table lets the dial succeed and then fails the commands, so there is an open
        // executor to close; the refused servers below never get one.
        fleet.add(address, table({}));
      } else {
        fleet.unreachable(address, refused);
      }
    }
    TimeSyncResult r = checkTimeSync(servers, fleet.factory());
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.message, c.message);
    ASSERT_EQ(r.messageParts.size(), 1u);
    EXPECT_EQ(messageText(r.messageParts), r.message);
    EXPECT_EQ(r.maxDiff, c.answering >= 2 ? 1 : 0);
    ASSERT_EQ(r.items.size(), 4u);
    std::set<std::string> seen;
    for (const auto& it : r.items) {
      seen.insert(it.serverType);
      // Items come in the order of the answers, so the server's index is looked up from its label
      // instead of taken from the item's position.
      int i =
          static_cast<int>(std::find(labels.begin(), labels.end(), it.serverType) - labels.begin());
      EXPECT_EQ(it.serverName, fmt::format("{} (203.0.113.{})", labels[i], 11 + i));
      if (i < c.answering) {
        EXPECT_EQ(it.error, "");
        EXPECT_EQ(it.time, "2025-03-07 14:05:09");
      } else {
        EXPECT_EQ(it.time, "");
        // The item carries the error's text unchanged, whether the dial or the command failed.
        EXPECT_EQ(it.error, c.dateFails ? commandFailed("sh: 1: not found", 127).text() : refused);
      }
    }
    // Four items with four distinct labels rule out both a missing and a doubled server.
    EXPECT_EQ(seen.size(), 4u) << "every server has exactly one item";
    for (int i = 0; i < 4; ++i) {
      std::string address = fmt::format("203.0.113.{}", 11 + i);
      // A server that connected must be closed exactly once, even when its date command failed.
      if (i < c.answering || c.dateFails) {
        EXPECT_EQ(fleet.script(address).closedCount(), 1) << labels[i] << " closed by its task";
      }
    }
  }
}

// The two servers cover different gaps. The first pads its reading with spaces and has no reply
// for the readable time, which leaves that field empty without making the item an error. The
// second has no public address, and the name shows just that one, hence the empty parentheses.
TEST(TimeSync, ReadableTimeIsOptionalAndHubNameHasEmptyParentheses) {
  FakeFleet fleet;
  fleet.add("203.0.113.12", table({{"date +%s", "  1741327509 \n"}}));
  ssh::ServerConfig hub;
  hub.type = "hub";
  hub.privateIP = "192.0.2.14";
  hub.jumpHost = std::make_shared<ssh::ServerConfig>(serverAt("sbc", "203.0.113.12"));
  // Scripted under the private address, because the hub is dialled there when it has no public
  // one.
  fleet.add("192.0.2.14", clock("1741327510", "2025-03-07 14:05:10"));
  TimeSyncResult r =
      checkTimeSync({{"sbc", serverAt("sbc", "203.0.113.12")}, {"hub", hub}}, fleet.factory());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.maxDiff, 1) << "a failing readable-time command still leaves the reading";
  ASSERT_EQ(r.items.size(), 2u);
  for (const auto& it : r.items) {
    if (it.serverType == "hub") {
      EXPECT_EQ(it.serverName, "hub ()");
      EXPECT_EQ(it.time, "2025-03-07 14:05:10");
    } else {
      EXPECT_EQ(it.serverName, "sbc (203.0.113.12)");
      EXPECT_EQ(it.time, "");
      EXPECT_EQ(it.error, "");
    }
  }
}

// This passes only if the servers are read at the same time: read one after another in map order,
// "a" would wait out its ten seconds and turn into an error item.
TEST(TimeSync, ItemsFollowTheOrderOfTheAnswers) {
  // "a" answers only once "b" has reported and closed, so "b" must come first although the map
  // lists "a" first.
  FakeFleet fleet;
  std::mutex mu;
  std::condition_variable cv;
  auto b = fleet.add("203.0.113.12", clock("1741327509"));
  fleet.add("203.0.113.11", [&, b](const std::string& command) -> Result<std::string> {
    if (command == "date +%s") {
      std::unique_lock lock(mu);
      bool closed =
          cv.wait_for(lock, std::chrono::seconds(10), [&] { return b->closedCount() == 1; });
      if (!closed) return fail(Error("b never closed"));
    }
    // Reached at once for the readable-time command; the wait applies to "date +%s" alone.
    return clock("1741327510")(command);
  });
  // Wake the waiting handler when b closes; polling keeps the fake free of callbacks.
  std::thread poke([&] {
    // At most 1000 polls of 5 ms, about five seconds, so this thread ends before the handler's
    // ten-second wait does.
    for (int i = 0; i < 1000 && b->closedCount() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The waiter holds `mu` from testing its condition until it sleeps, so notifying under the
    // lock can't slip in between and be lost. If "b" closed earlier still, the waiter's first test
    // already sees it.
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  TimeSyncResult r =
      checkTimeSync({{"a", serverAt("cm", "203.0.113.11")}, {"b", serverAt("sbc", "203.0.113.12")}},
                    fleet.factory());
  // Joined before the ASSERT below, which may return early: destroying a thread that is still
  // joinable ends the process.
  poke.join();
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].serverType, "b");
  EXPECT_EQ(r.items[1].serverType, "a");
  EXPECT_EQ(r.items[1].error, "");
  EXPECT_TRUE(r.success);
}

// Half of the 64 servers answer and half refuse, and each must still be reported once, in whatever
// order.
TEST(TimeSync, ManyServersAllReportWithoutWaitingForTheCollector) {
  FakeFleet fleet;
  ServerMap servers;
  std::vector<std::string> labels;
  for (int i = 0; i < 64; ++i) {
    std::string address = fmt::format("198.51.100.{}", i + 1);
    std::string label = fmt::format("server{:02}", i);
    labels.push_back(label);
    servers[label] = serverAt("proxy", address);
    if (i % 2 == 0) {
      // The even numbers up to 62 give every remainder from 0 to 6, so the spread is 6: server 0
      // adds 0 and server 6 adds 6.
      fleet.add(address, clock(fmt::format("{}", 1741327509 + i % 7)));
    } else {
      fleet.unreachable(address, "failed to dial: refused " + label);
    }
  }
  TimeSyncResult r = checkTimeSync(servers, fleet.factory());
  std::vector<std::string> got;
  for (const auto& it : r.items) got.push_back(it.serverType);
  EXPECT_THAT(got, UnorderedElementsAreArray(labels));
  EXPECT_EQ(r.maxDiff, 6);
  EXPECT_TRUE(r.success);
  for (int i = 0; i < 64; i += 2) {
    EXPECT_EQ(fleet.script(fmt::format("198.51.100.{}", i + 1)).closedCount(), 1);
  }
}

TEST(TimeSync, TheCallersCancelReachesEveryServersTask) {
  // Every server's clock hangs as a cut link would, until the call is cancelled as seen from the
  // server's own task. The caller cancels once all three are waiting.
  FakeFleet fleet;
  ServerMap servers;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  int sawCancel = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string address = fmt::format("203.0.113.{}", 11 + i);
    servers[fmt::format("s{}", i)] = serverAt("sbc", address);
    fleet.add(address, [&](const std::string& command) -> Result<std::string> {
      {
        // The lock covers just the count. Held through the polling below, it would keep the other
        // servers from being counted, and the caller would not cancel until its own wait ran out.
        std::lock_guard lock(mu);
        ++waiting;
      }
      cv.notify_all();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!cancelRequested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // If the cancel never gets here, the handler gives a normal answer after three seconds, so
      // the test fails on `sawCancel` instead of hanging.
      if (!cancelRequested()) return clock("1741327509")(command);
      std::lock_guard lock(mu);
      ++sawCancel;
      return fail(Error(kCancelledText, ErrorKind::Cancelled));
    });
  }

  auto token = std::make_shared<CancelToken>();
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 3; });
    // Taken before the cancel, so the measured time includes all of the reaction to it.
    cancelledAt = std::chrono::steady_clock::now();
    token->cancel();
  });
  TimeSyncResult r;
  {
    // The token is in force for this block, on the calling thread; the handlers see it only if the
    // check passes it on to its tasks.
    ScopedCancel scope(token);
    r = checkTimeSync(servers, fleet.factory());
  }
  const auto returnedAt = std::chrono::steady_clock::now();
  // `cancelledAt` is written by the other thread, so it may be read only after this join.
  canceller.join();

  EXPECT_EQ(sawCancel, 3) << "a server's task went on without the caller's cancel";
  // One second is well under the handlers' three-second fallback, so a call that merely waited for
  // that would fail here.
  EXPECT_LT(returnedAt - cancelledAt, std::chrono::seconds(1)) << "the call did not stop promptly";
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.items.size(), 3u);
  for (const auto& item : r.items) EXPECT_EQ(item.error, kCancelledText) << item.serverType;
}

TEST(TimeSync, EmptyMapIsASuccessWithAnEmptyList) {
  // The temporary fleet lives until the end of this full expression, so it outlasts the call that
  // uses its factory.
  TimeSyncResult r = checkTimeSync({}, FakeFleet().factory());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.maxDiff, 0);
  EXPECT_EQ(r.message, "Time sync OK, max diff: 0s");
  // maxDiff is a number in the record but a string among the message's values.
  EXPECT_EQ(
      ordered_json(r).dump(),
      R"({"success":true,"items":[],"maxDiff":0,"message":"Time sync OK, max diff: 0s","messageParts":[{"key":"timeSyncOk","values":{"maxDiff":"0"}}]})");
}

// `messageParts` is left empty here and then has no key in the JSON, and reading such a record
// back must work too. ordered_json keeps insertion order, so comparing the dumps also checks the
// order of the keys.
TEST(TimeSync, RecordsRoundTripWithKeysInOrder) {
  TimeSyncResult r{false, {{"cm", "cm (203.0.113.11)", "", "failed to dial: x"}}, 31, "m"};
  ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"j({"success":false,"items":[{"serverType":"cm","serverName":"cm (203.0.113.11)",)j"
            R"j("time":"","error":"failed to dial: x"}],"maxDiff":31,"message":"m"})j");
  EXPECT_EQ(ordered_json(j.get<TimeSyncResult>()).dump(), j.dump());
}

// Spaces are skipped, then a sign and the leading digits are read, and what follows is ignored:
// "12 34" gives 12. No digits or a value too large gives 0, not the nearest limit, so a caller
// can't tell that from a real 0. The lowest 64-bit value must still parse, although its magnitude
// is one more than the highest.
TEST(TimeSync, ParseUnixTime) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const std::vector<Case> cases = {
      {"1741327509\n", 1741327509},
      {"  42  ", 42},
      {"+7", 7},
      {"-15", -15},
      {"123abc", 123},
      {"12 34", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"99999999999999999999", 0},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUnixTime(c.text), c.value) << c.text;
}

}  // namespace
