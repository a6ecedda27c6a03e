/*
 * Checks the duration and RFC 3339 texts against literal strings. Durations come from one table.
 * Time stamps depend on the process's TZ, so their tests run in a fixture that sets the variable,
 * has the C library read it again and restores it afterwards; each test must set its zone before
 * it formats.
 */
#include "core/timefmt.h"

#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "unit/support/env_guard.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

TEST(FormatDuration, Table) {
  // From one second up, the lower units stay even when zero (60s gives 1m0s) and a fraction sits
  // on the seconds.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1us, "1µs"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {5s, "5s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 1s, "1h0m1s"},
      {25h + 2min + 3s + 400ms, "25h2m3.4s"},
      {1s + 1ns, "1.000000001s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(tesk::formatDuration(d), want) << d.count();
}

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override { tz_.emplace("TZ"); }
  void SetZone(const char* tz) {
    // localtime_r need not read TZ again by itself, so the tzset after this is what makes the new
    // zone count.
    tz_->set(tz);
    ::tzset();
  }
  void TearDown() override {
    tz_.reset();  // TZ as it was, then read again
    ::tzset();
  }
  std::optional<tesk::testing::EnvGuard> tz_;
};

TEST_F(ZoneTest, Rfc3339CarriesTheLocalOffsetOrZ) {
  // 2025-03-07 06:05:09 UTC
  const system_clock::time_point t = system_clock::from_time_t(1741327509);
  SetZone("UTC0");
  EXPECT_EQ(tesk::formatRfc3339(t), "2025-03-07T06:05:09Z");
  // POSIX signs run backwards: CST-8 is eight hours east of UTC, so 06:05:09 becomes
  // 14:05:09+08:00.
  SetZone("CST-8");
  EXPECT_EQ(tesk::formatRfc3339(t), "2025-03-07T14:05:09+08:00");
  EXPECT_EQ(tesk::localDate(t), "2025-03-07");
  SetZone("NST+3:30");
  EXPECT_EQ(tesk::formatRfc3339(t), "2025-03-07T02:35:09-03:30");
  EXPECT_EQ(tesk::formatRfc3339(t + 123ms), "2025-03-07T02:35:09-03:30") << "whole seconds only";
}

TEST_F(ZoneTest, Rfc3339NanoDropsTrailingZeros) {
  SetZone("CST-8");
  const system_clock::time_point t = system_clock::from_time_t(1741327509);
  EXPECT_EQ(tesk::formatRfc3339Nano(t), "2025-03-07T14:05:09+08:00");
  EXPECT_EQ(tesk::formatRfc3339Nano(t + 120ms), "2025-03-07T14:05:09.12+08:00");
  EXPECT_EQ(tesk::formatRfc3339Nano(t + 1ns), "2025-03-07T14:05:09.000000001+08:00");
  SetZone("UTC0");
  EXPECT_EQ(tesk::formatRfc3339Nano(t + 500us), "2025-03-07T06:05:09.0005Z");
}

}  // namespace
