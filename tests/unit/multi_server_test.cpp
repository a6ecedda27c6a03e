// The one-server and all-server pre-check operations over scripted servers.
#include "precheck/multi_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "unit/support/fake_executor.h"
#include "unit/support/recorded_server.h"

using nlohmann::ordered_json;
using namespace tesk;
using namespace tesk::precheck;
using namespace tesk::testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

const std::vector<std::string> kLabels = {"cm", "hub", "proxy", "sbc"};
std::string addressOf(size_t i) { return fmt::format("203.0.113.{}", 11 + i); }

// Four servers; `change` adjusts one server's answers (by index) or makes it unreachable.
struct Cluster {
  FakeFleet fleet;
  ServerMap servers;
  // Starts with four healthy servers; a test then calls fleet.add or fleet.unreachable again for
  // an address to put other behaviour in this one's place.
  Cluster() {
    for (size_t i = 0; i < kLabels.size(); ++i) {
      servers[kLabels[i]] = serverAt(kLabels[i], addressOf(i));
      fleet.add(addressOf(i), table(healthyReplies()));
    }
  }
};

TEST(RunPreCheck, AnswersTheRecordOrFailsWithTheWrappedConnectionError) {
  Cluster c;
  auto ok = RunPreCheck(c.servers["cm"], c.fleet.factory());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->serverName, "cm (203.0.113.11)");
  EXPECT_EQ(ok->items.size(), 19u);
  EXPECT_EQ(c.fleet.script(addressOf(0)).closedCount(), 1);

  c.fleet.unreachable(addressOf(0),
                      "failed to dial: dial tcp 203.0.113.11:1022: connect: "
                      "connection refused");
  auto bad = RunPreCheck(c.servers["cm"], c.fleet.factory());
  ASSERT_FALSE(bad.has_value());
  // Each layer puts its own words in front, the checker outermost, and the dial error stays whole
  // at the end.
  EXPECT_EQ(bad.error().text(),
            "failed to create pre-check checker: failed to create SSH executor: failed to dial: "
            "dial tcp 203.0.113.11:1022: connect: connection refused");
}

TEST(RunPreCheckAll, VerdictAndSummary) {
  const std::string localeCmd = "locale | grep UTF-8";
  const std::string swapCmd = "free | grep -i swap | awk '{print $2}'";
  struct Case {
    const char* name;
    size_t server;  // which one is changed
    std::map<std::string, Result<std::string>> changes;
    bool unreachable;
    bool success;
    std::string summary;
    bool clocksAgree;
  };
  // The overall success needs the required checks of each server and agreeing clocks, while the
  // summary counts the pre-checks alone: clocks 40 s apart give 4/4 and still a failure. A server
  // with a warning counts as passed. An unreachable server fails the run but leaves the clock
  // verdict true.
  const std::vector<Case> cases = {
      {"all pass", 0, {}, false, true, "4/4 servers passed pre-check", true},
      {"one unreachable", 2, {}, true, false, "3/4 servers passed pre-check", true},
      {"required check fails",
       1,
       {{localeCmd, fail(commandFailed())}},
       false,
       false,
       "3/4 servers passed pre-check",
       true},
      {"a warning does not fail",
       3,
       {{swapCmd, "1048572\n"}},
       false,
       true,
       "4/4 servers passed pre-check",
       true},
      {"clocks 40 s apart",
       3,
       {{"date +%s", "1741327549\n"}},
       false,
       false,
       "4/4 servers passed pre-check",
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Cluster c;
    if (k.unreachable) {
      c.fleet.unreachable(addressOf(k.server),
                          "failed to dial: dial tcp 203.0.113.13:1022: "
                          "connect: connection refused");
    } else {
      c.fleet.add(addressOf(k.server), healthyWith(k.changes));
    }
    AllPreCheckResult r = RunPreCheckAll(c.servers, c.fleet.factory());
    EXPECT_EQ(r.success, k.success);
    EXPECT_EQ(r.summary, k.summary);
    ASSERT_EQ(r.servers.size(), 4u);
    EXPECT_EQ(r.timeSync.success, k.clocksAgree);
    EXPECT_EQ(r.timeSync.items.size(), 4u) << "the clock check covers the same servers";
    // The changed clock answers 1741327549, 40 more than the other three.
    EXPECT_EQ(r.timeSync.maxDiff, k.clocksAgree ? 0 : 40);
    for (size_t i = 0; i < kLabels.size(); ++i) {
      const PreCheckResult& rec = r.servers.at(kLabels[i]);
      if (k.unreachable && i == k.server) {
        EXPECT_EQ(rec.serverType, kLabels[i]) << "a failure record carries the label";
        EXPECT_EQ(rec.serverName, fmt::format("{} ({})", kLabels[i], addressOf(i)));
        EXPECT_FALSE(rec.success);
        EXPECT_EQ(rec.totalItems, 0);
        EXPECT_EQ(rec.passedItems, 0);
        EXPECT_EQ(rec.startTime, "");
        EXPECT_EQ(rec.endTime, "");
        ordered_json j = rec;
        EXPECT_EQ(j["items"], ordered_json::array()) << "an empty list, never null";
      } else {
        EXPECT_EQ(rec.serverType, kLabels[i]);
        EXPECT_EQ(rec.items.size(), 19u);
        // Pre-check and clock check each open and close their own connection.
        EXPECT_EQ(c.fleet.script(addressOf(i)).closedCount(), 2) << kLabels[i];
      }
    }
  }
}

TEST(RunPreCheckAll, ServersAreCheckedAtTheSameTime) {
  // Each server's first command waits until all four have started theirs: a run that checked
  // one server after another would time out here.
  Cluster c;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  for (size_t i = 0; i < kLabels.size(); ++i) {
    Handler healthy = table(healthyReplies());
    // Each server has its own first flag, held by a shared pointer so that copies of the handler
    // see one value; healthy is copied because the loop's variable is gone by the time commands
    // arrive.
    c.fleet.add(
        addressOf(i),
        [&, healthy,
         first = std::make_shared<bool>(true)](const std::string& command) -> Result<std::string> {
          std::unique_lock lock(mu);
          // The clock check's commands are let through, so started counts each server's pre-check
          // once.
          if (*first && command != "date +%s" && command != "date '+%Y-%m-%d %H:%M:%S'") {
            *first = false;
            ++started;
            cv.notify_all();
            // Waiting gives up the mutex, which lets the other servers' first commands in. The
            // fourth to arrive makes the count 4 and wakes the rest; after 10 s a server answers
            // with an error, which ends the test with a failure and no hang.
            if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 4; })) {
              return fail(Error("the servers were not checked together"));
            }
          }
          return healthy(command);
        });
  }
  AllPreCheckResult r = RunPreCheckAll(c.servers, c.fleet.factory());
  EXPECT_TRUE(r.success) << ordered_json(r).dump(1);
  EXPECT_EQ(started, 4);
}

TEST(RunPreCheckAll, TheCallersCancelReachesEveryServerAndTheClockCheck) {
  // Each server's first check waits as a hung command would, until the call is cancelled as seen
  // from the server's own task; like the real executor, a cancelled call answers every later
  // command at once. The caller cancels once all four are waiting.
  Cluster c;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  int sawCancel = 0;
  std::vector<std::string> clockCommandsRun;
  for (size_t i = 0; i < kLabels.size(); ++i) {
    Handler healthy = table(healthyReplies());
    Handler hangsOnce = [&, healthy, first = std::make_shared<bool>(true)](
                            const std::string& command) -> Result<std::string> {
      // Asks about the cancel as the thread running the command sees it. It shows here only if
      // RunPreCheckAll hands the caller's token on to its server tasks.
      if (cancelRequested()) return fail(Error(kCancelledText, ErrorKind::Cancelled));
      const bool clockCommand = command.rfind("date ", 0) == 0;
      {
        // The lock ends with this block. Held through the wait below, it would keep the other
        // servers from raising waiting and the caller from cancelling.
        std::unique_lock lock(mu);
        // A clock command gets this far only when its thread sees no cancel, so an entry here
        // means the clock check went ahead without it.
        if (clockCommand) clockCommandsRun.push_back(command);
        if (clockCommand || !*first) return healthy(command);
        *first = false;
        ++waiting;
        cv.notify_all();
      }
      // Bounds the hang: a task that never gets the token answers normally after 3 s, and
      // sawCancel stays short of 4.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!cancelRequested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!cancelRequested()) return healthy(command);
      std::lock_guard lock(mu);
      ++sawCancel;
      return fail(Error(kCancelledText, ErrorKind::Cancelled));
    };
    c.fleet.add(addressOf(i), hangsOnce);
  }

  auto token = std::make_shared<CancelToken>();
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    // Cancels after 10 s even if fewer than four are waiting, so a broken run ends in failed
    // checks and no hang.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 4; });
    cancelledAt = std::chrono::steady_clock::now();
    token->cancel();
  });
  AllPreCheckResult r;
  {
    ScopedCancel scope(token);
    r = RunPreCheckAll(c.servers, c.fleet.factory());
  }
  // Taken before the join, so the canceller's own end does not count; cancelledAt may be read only
  // after the join, as the other thread writes it.
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();

  EXPECT_EQ(waiting, 4);
  EXPECT_EQ(sawCancel, 4) << "a server's task went on without the caller's cancel";
  EXPECT_LT(returnedAt - cancelledAt, std::chrono::seconds(1)) << "the call did not stop promptly";
  EXPECT_FALSE(r.success);
  EXPECT_THAT(clockCommandsRun, ::testing::IsEmpty()) << "the clock check ran after the cancel";
  // The clock check is still reported, one entry for each server with the cancel as its error,
  // though it sent no command.
  ASSERT_EQ(r.timeSync.items.size(), 4u);
  for (const auto& item : r.timeSync.items) {
    EXPECT_THAT(item.error, ::testing::HasSubstr(kCancelledText)) << item.serverType;
  }
}

TEST(RunPreCheckAll, EmptyMap) {
  // With no server nothing has failed, so an empty map succeeds with 0/0 and a difference of 0;
  // lists and maps come out empty, not null. The temporary fleet lives until the full expression
  // ends, so its factory is usable throughout the call.
  AllPreCheckResult r = RunPreCheckAll({}, FakeFleet().factory());
  EXPECT_EQ(
      ordered_json(r).dump(),
      R"({"success":true,"servers":{},"summary":"0/0 servers passed pre-check",)"
      R"("timeSync":{"success":true,"items":[],"maxDiff":0,)"
      R"("message":"Time sync OK, max diff: 0s","messageParts":[{"key":"timeSyncOk","values":{"maxDiff":"0"}}]}})");
}

TEST(RunPreCheckAll, RecordRoundTrip) {
  Cluster c;
  c.fleet.unreachable(addressOf(1), "failed to dial: x");
  AllPreCheckResult r = RunPreCheckAll(c.servers, c.fleet.factory());
  ordered_json j = r;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("success", "servers", "summary", "timeSync"));
  // ordered_json keeps the order of insertion, so equal dumps mean that neither a field nor its
  // place was lost on the way through the record.
  EXPECT_EQ(ordered_json(j.get<AllPreCheckResult>()).dump(), j.dump());
  EXPECT_EQ(j["servers"]["hub"]["items"], ordered_json::array());
}

}  // namespace
