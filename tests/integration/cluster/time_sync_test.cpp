// The clock-skew check against the simulated cluster: a shifted clock, an unreachable server, and
// a check that could read too few clocks to compare.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "integration/cluster/sim_cluster.h"

using nlohmann::ordered_json;
using ::testing::StartsWith;

namespace tesk::cluster {
namespace {

ordered_json checkTimeSync(const std::vector<std::string>& names) {
  ordered_json map = ordered_json::object();
  for (const auto& n : names) map[n] = serverConfig(n);
  app::Answer a = app::Dispatcher(nullptr).Call("CheckTimeSync", ordered_json::array({map}).dump());
  EXPECT_TRUE(a.ok) << a.payload;
  return a.ok ? ordered_json::parse(a.payload) : ordered_json();
}

// "YYYY-MM-DD hh:mm:ss" as seconds, for comparing two servers' readings.
long long secondsOf(const std::string& text) {
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
    ADD_FAILURE() << "not a time: " << text;
    return 0;
  }
  return static_cast<long long>(::timegm(&tm));
}

const ordered_json& itemOf(const ordered_json& r, const std::string& label) {
  static const ordered_json none;
  for (const auto& it : r["items"]) {
    if (it["serverType"] == label) return it;
  }
  ADD_FAILURE() << "no item for " << label;
  return none;
}

class TimeSyncOnCluster : public SimClusterTest {};

TEST_F(TimeSyncOnCluster, AgreeingClocksThenOneShiftedByFortySeconds) {
  const std::vector<std::string> all = {"cm", "sbc", "proxy", "hub"};
  ordered_json fine = checkTimeSync(all);
  EXPECT_EQ(fine["success"], true) << fine.dump(1);
  EXPECT_EQ(fine["items"].size(), 4u);
  EXPECT_EQ(itemOf(fine, "hub")["serverName"], "hub ()");

  ASSERT_TRUE(clusterCommand({"clock", "proxy", "40"}));
  ordered_json r = checkTimeSync(all);
  EXPECT_TRUE(clusterCommand({"clock", "proxy", "0"}));
  EXPECT_EQ(r["success"], false);
  int diff = r["maxDiff"].get<int>();
  // Whole seconds read on each server at slightly different moments: a 40 s shift may read as
  // 39 when the readings straddle a second.
  EXPECT_GE(diff, 39);
  EXPECT_LE(diff, 45);
  EXPECT_EQ(r["message"],
            "Time out of sync! max diff: " + std::to_string(diff) + "s (threshold: 30s)");
  ASSERT_EQ(r["items"].size(), 4u);
  long long shifted = secondsOf(itemOf(r, "proxy")["time"]);
  long long cm = secondsOf(itemOf(r, "cm")["time"]);
  EXPECT_GE(shifted - cm, 38) << "the shifted server's own reading is listed";
  EXPECT_LE(shifted - cm, 45);
  for (const auto& it : r["items"]) EXPECT_EQ(it["error"], "");
}

TEST_F(TimeSyncOnCluster, UnreachableServerIsAnItemWithItsError) {
  ASSERT_TRUE(clusterCommand({"sshd", "hub", "stop"}));
  ordered_json r = checkTimeSync({"cm", "sbc", "proxy", "hub"});
  ordered_json pair = checkTimeSync({"hub", "sbc"});
  EXPECT_TRUE(clusterCommand({"sshd", "hub", "start"}));

  EXPECT_EQ(r["success"], true) << "three clocks agree";
  ASSERT_EQ(r["items"].size(), 4u);
  const auto& hub = itemOf(r, "hub");
  EXPECT_EQ(hub["time"], "");
  EXPECT_THAT(hub["error"].get<std::string>(), StartsWith("failed to "));
  EXPECT_NE(itemOf(r, "cm")["time"], "");

  // Of two servers asked only one answered: nothing was compared, so this is no success.
  EXPECT_EQ(pair["success"], false);
  EXPECT_EQ(pair["maxDiff"], 0);
  EXPECT_EQ(pair["message"], "Time not checked: 1 of 2 servers answered");
}

}  // namespace
}  // namespace tesk::cluster
