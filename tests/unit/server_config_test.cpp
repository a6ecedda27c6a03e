#include "ssh/server_config.h"

#include <gtest/gtest.h>

using tesk::ssh::ServerConfig;

namespace {

TEST(ServerConfigJson, KeysInFieldOrderAndJumpHostOnlyWhenPresent) {
  ServerConfig s;
  s.type = "sbc";
  s.publicIP = "203.0.113.12";
  s.sshPort = 1022;
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(),
            R"({"type":"sbc","publicIP":"203.0.113.12","privateIP":"","sshPort":1022,"sshUser":"","sshPassword":"","domain":"","netmask":""})");
  ServerConfig hub;
  hub.type = "hub";
  hub.jumpHost = std::make_shared<ServerConfig>(s);
  nlohmann::ordered_json h = hub;
  ASSERT_TRUE(h.contains("jumpHost"));
  EXPECT_EQ(h["jumpHost"]["publicIP"], "203.0.113.12");
  EXPECT_EQ(std::prev(h.end()).key(), "jumpHost");
}

TEST(ServerConfigJson, MissingKeysAreZeroUnknownIgnoredNullJumpHostAbsent) {
  auto s = nlohmann::ordered_json::parse(R"({"type":"cm","extra":1,"jumpHost":null,"sshUser":"ops"})").get<ServerConfig>();
  EXPECT_EQ(s.type, "cm");
  EXPECT_EQ(s.sshUser, "ops");
  EXPECT_EQ(s.sshPort, 0);
  EXPECT_FALSE(s.jumpHost);
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"sshPort":"22"})").get<ServerConfig>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::ordered_json::parse(R"([1])").get<ServerConfig>(), nlohmann::json::type_error);
}

TEST(ServerConfig, CopiesAreDeep) {
  ServerConfig hub;
  hub.jumpHost = std::make_shared<ServerConfig>();
  hub.jumpHost->sshPassword = "secret";
  ServerConfig copy = hub;
  copy.jumpHost->sshPassword = "";
  EXPECT_EQ(hub.jumpHost->sshPassword, "secret");
  ServerConfig assigned;
  assigned = hub;
  assigned.jumpHost->publicIP = "x";
  EXPECT_EQ(hub.jumpHost->publicIP, "");
}

}  // namespace
