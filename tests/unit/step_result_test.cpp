// A step result's times read through the clock seam: a test moves the clock by hand, so the
// duration and the end's wall time are exact, and a clock set back mid-step cannot bend them.
#include "ipchange/step_result.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "platform/clock.h"

namespace tesk::ipchange {
namespace {

using namespace std::chrono_literals;

// A clock that stands still until the test moves it; sleeping moves it.
class HandClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wallNow() const override { return wall_; }
  std::chrono::steady_clock::time_point steadyNow() const override { return mono_; }
  void sleepFor(std::chrono::steady_clock::duration d) const override {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += d;
  }
  // The wall clock alone jumps, as when the operator or NTP sets it.
  void setWall(std::chrono::system_clock::time_point t) { wall_ = t; }

 private:
  mutable std::chrono::system_clock::time_point wall_{std::chrono::seconds(1741327509)};
  mutable std::chrono::steady_clock::time_point mono_{std::chrono::hours(5)};
};

TEST(StepResult, TimesComeFromTheGivenClock) {
  HandClock clock;
  const auto startWall = clock.wallNow();
  auto r = StepResult::begin("2.1", "备份", "CM", clock);
  EXPECT_EQ(r.start.wall, startWall);
  EXPECT_EQ(r.end.wall, startWall);
  clock.sleepFor(1500ms);
  r.Complete(true, "好", "out", std::nullopt, clock);
  EXPECT_DOUBLE_EQ(r.duration, 1.5);
  EXPECT_EQ(r.end.wall, startWall + 1500ms);
  const nlohmann::ordered_json j = r;
  EXPECT_EQ(j["startTime"], formatRfc3339Nano(startWall));
  EXPECT_EQ(j["endTime"], formatRfc3339Nano(startWall + 1500ms));
  EXPECT_EQ(j["duration"], 1.5);
}

TEST(StepResult, AWallClockSetBackMidStepNeitherShortensNorReversesIt) {
  HandClock clock;
  const auto startWall = clock.wallNow();
  auto r = StepResult::begin("3.1", "", "", clock);
  clock.sleepFor(2s);
  clock.setWall(startWall - 1h);
  r.Complete(false, "坏", "", Error("boom"), clock);
  EXPECT_DOUBLE_EQ(r.duration, 2.0);
  EXPECT_EQ(r.end.wall, startWall + 2s);
  EXPECT_EQ(r.error, "boom");
}

TEST(StepResult, TheSystemClockIsTheDefault) {
  const auto before = std::chrono::system_clock::now();
  auto r = StepResult::begin("1.1");
  r.Complete(true, "", "");
  EXPECT_GE(r.start.wall, before);
  EXPECT_GE(r.end.wall, r.start.wall);
  EXPECT_GE(r.duration, 0);
  EXPECT_LT(r.duration, 1);
}

TEST(StepResult, CompleteAndJson) {
  auto r = StepResult::begin("1.1", "名字", "CM");
  r.Complete(true, "好", "o");
  EXPECT_GE(r.duration, 0);
  EXPECT_GE(r.end.wall, r.start.wall);
  nlohmann::ordered_json j = r;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"stepId", "name", "server", "command", "success", "message",
                                      "output", "error", "startTime", "endTime", "duration"}));
  EXPECT_EQ(j["error"], "");  // present even when empty
  EXPECT_TRUE(j["duration"].is_number_float());
  // An error given later is kept; none given keeps what was there.
  r.Complete(false, "坏", "", Error("boom"));
  EXPECT_EQ(r.error, "boom");
  r.Complete(false, "坏", "");
  EXPECT_EQ(r.error, "boom");
}

// A message of the table travels with its key and values, beside the text; its outcome keeps
// them for the journal. A plain text clears them again.
TEST(StepResult, AMessageOfTheTableCarriesItsKey) {
  auto r = StepResult::begin("4.1", "配置", "CM");
  r.Complete(true, Message::of("configUpdatesDone", {{"done", "3"}, {"total", "4"}}), "o");
  EXPECT_EQ(r.message, "完成 3/4 个配置更新");
  nlohmann::ordered_json j = r;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"stepId", "name", "server", "command", "success",
                                            "message", "messageParts", "output", "error",
                                            "startTime", "endTime", "duration"}));
  EXPECT_EQ(j["messageParts"].dump(),
            R"([{"key":"configUpdatesDone","values":{"done":"3","total":"4"}}])");
  const workflow::Outcome o = outcomeOf(r);
  EXPECT_EQ(o.message, "完成 3/4 个配置更新");
  EXPECT_EQ(o.messageParts, r.messageParts);

  r.Complete(false, "坏", "");
  EXPECT_TRUE(r.messageParts.empty());
  EXPECT_FALSE(nlohmann::ordered_json(r).contains("messageParts"));
}

}  // namespace
}  // namespace tesk::ipchange
