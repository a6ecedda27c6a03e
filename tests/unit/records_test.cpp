// The IP-change record's JSON: key order kept, unknown keys ignored, a wrong type refused.
#include "ipchange/records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesk::ipchange {
namespace {

// The input leaves most fields out, yet encoding the decoded record writes thirteen keys: absent
// ones still appear, in a fixed order, and "unknown" is gone.
TEST(IPChangeConfigJson, RoundTripKeepsOrderAndIgnoresUnknownKeys) {
  auto in = nlohmann::ordered_json::parse(R"({
    "cmServer": {"type": "cm", "publicIP": "203.0.113.11"},
    "oldIPs": {"cm": "198.51.100.11", "sbc": "198.51.100.12", "extra": 1},
    "internalIPs": {"hub": "192.0.2.14"},
    "clusterName": "tesk01", "unknown": [1, 2]
  })");
  auto c = in.get<IPChangeConfig>();
  EXPECT_EQ(c.cmServer.publicIP, "203.0.113.11");
  EXPECT_EQ(c.oldIPs.sbc, "198.51.100.12");
  EXPECT_EQ(c.internalIPs.hub, "192.0.2.14");
  EXPECT_EQ(c.clusterName, "tesk01");
  nlohmann::ordered_json out = c;
  std::vector<std::string> keys;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  // The comparison is exact, so a key that is added, renamed or moved in the record's encoding
  // must be changed here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"cmServer", "sbcServer", "proxyServer", "hubServer",
                                            "oldIPs", "newIPs", "domains", "internalIPs",
                                            "clusterName", "mysqlPassword", "cmVersion",
                                            "clusterSBCFile", "clusterProxyFile"}));
  // The text is valid JSON, so the parse succeeds and it is the conversion that throws: a number
  // where a string belongs is refused, not turned into "5".
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"oldIPs": {"cm": 5}})").get<IPChangeConfig>(),
               nlohmann::json::type_error);
}

}  // namespace
}  // namespace tesk::ipchange
