// Which server record a step's server name picks: the four names exactly as written, anything
// else the CM.
#include "ipchange/servers.h"

#include <gtest/gtest.h>

#include "support/change_config.h"

namespace tesk::ipchange {
namespace {

TEST(ServerRule, NamesPickTheirRecordAndAnythingElseTheCM) {
  auto cfg = testing::changeConfig();
  struct Case {
    const char* name;
    const ssh::ServerConfig* want;
  } cases[] = {{"Hub", &cfg.hubServer}, {"SBC", &cfg.sbcServer}, {"Proxy", &cfg.proxyServer},
               {"CM", &cfg.cmServer},   {"", &cfg.cmServer},     {"sbc", &cfg.cmServer},
               {"hub", &cfg.cmServer},  {"PROXY", &cfg.cmServer}};
  for (const auto& c : cases) EXPECT_EQ(&serverConfigFor(cfg, c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tesk::ipchange
