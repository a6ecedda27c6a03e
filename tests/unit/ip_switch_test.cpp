// The new-address check over a scripted executor: strict order, the first failure ends it, and
// the result's JSON.
#include "ipchange/ip_switch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/change_config.h"
#include "support/fake_executor.h"

namespace tesk::ipchange {
namespace {

using testing::fakeFactory;
using testing::FakeScript;

IPChangeConfig sampleConfig() { return testing::changeConfig(); }

TEST(IPSwitch, StrictOrderStopsAtTheFirstFailure) {
  auto script = std::make_shared<FakeScript>();
  script->reply("whoami", "root\n");
  auto ok = switchToNewIP(sampleConfig(), fakeFactory(script));
  ASSERT_FALSE(ok.error.has_value());
  ASSERT_EQ(ok.results.size(), 3u);
  EXPECT_EQ(ok.results[0].message, "CM 新 IP 连接成功 (用户: root\n)");
  EXPECT_EQ(ok.results[2].oldIP, "198.51.100.13");
  nlohmann::ordered_json j = ok.results[1];
  EXPECT_EQ(
      j.dump(),
      R"J({"server":"SBC","oldIp":"198.51.100.12","newIp":"203.0.113.12","success":true,"message":"SBC 新 IP 连接成功 (用户: root\n)","messageParts":[{"key":"newIPConnected","values":{"server":"SBC","user":"root\n"}}]})J");

  // The SBC unreachable at its new address: the Proxy is never tried.
  IPChangeConfig cfg = sampleConfig();
  cfg.sbcServer.publicIP = "198.51.100.12";  // the record's address is replaced by the new one
  script->refuse.emplace("203.0.113.12", Error("failed to dial: refused"));
  auto down = switchToNewIP(cfg, fakeFactory(script));
  ASSERT_TRUE(down.error.has_value());
  EXPECT_EQ(down.error->text(), "SBC 新 IP 连接失败: failed to dial: refused");
  ASSERT_EQ(down.results.size(), 2u);
  EXPECT_EQ(down.results[1].message, "无法连接到 SBC 新 IP (203.0.113.12)");
  // Each message by its key, for the page to show in its language.
  ASSERT_EQ(down.results[1].messageParts.size(), 1u);
  EXPECT_EQ(down.results[1].messageParts[0],
            Message::of("newIPUnreachable", {{"server", "SBC"}, {"ip", "203.0.113.12"}}));
  EXPECT_EQ(messageText(down.results[1].messageParts), down.results[1].message);
  nlohmann::ordered_json e = down.results[1];
  EXPECT_EQ(e["error"], "failed to dial: refused");

  auto cmFails = std::make_shared<FakeScript>();
  cmFails->failOn("whoami", "failed to run command: exit 1, stderr: nope");
  auto r = SwitchToNewIP(sampleConfig(), fakeFactory(cmFails));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "CM 新 IP 连接失败: failed to run command: exit 1, stderr: nope");
  EXPECT_EQ(cmFails->opened, 1);
  auto tested = switchToNewIP(sampleConfig(), fakeFactory(cmFails));
  ASSERT_EQ(tested.results.size(), 1u);
  EXPECT_EQ(tested.results[0].message, "CM 新 IP 连接测试失败");
  EXPECT_EQ(tested.results[0].messageParts,
            (std::vector<Message>{Message::of("newIPTestFailed", {{"server", "CM"}})}));
}

}  // namespace
}  // namespace tesk::ipchange
