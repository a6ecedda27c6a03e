#include "ssh/known_hosts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/support/scratch.h"

namespace {

class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TESK_KNOWN_HOSTS", (scratch_.path() / "sub" / "known_hosts").c_str(), 1); }
  void TearDown() override { ::unsetenv("TESK_KNOWN_HOSTS"); }
  tesk::testing::ScratchDir scratch_{"tesk-kh"};
};

TEST_F(KnownHostsTest, FirstKeyRecordedPerAddressAndPort) {
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", "AAAA1"));
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", "AAAA1"));
  // Another port of the same host is another entry.
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:1022", "ssh-ed25519", "BBBB2"));
  auto changed = tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", "CCCC3");
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().text(), ::testing::HasSubstr("host key of 192.0.2.1:22 has changed"));
  EXPECT_EQ(changed.error().kind(), tesk::ErrorKind::HostKey);
  auto otherType = tesk::ssh::checkHostKey("192.0.2.1:1022", "ssh-rsa", "BBBB2");
  EXPECT_FALSE(otherType);
  std::ifstream in(tesk::ssh::knownHostsPath());
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "192.0.2.1:22 ssh-ed25519 AAAA1\n192.0.2.1:1022 ssh-ed25519 BBBB2\n");
}

TEST_F(KnownHostsTest, DefaultPathIsPerUserConfig) {
  ::unsetenv("TESK_KNOWN_HOSTS");
  ::setenv("XDG_CONFIG_HOME", "/some/config", 1);
  EXPECT_EQ(tesk::ssh::knownHostsPath(), std::filesystem::path("/some/config/tesk-ipchange/known_hosts"));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
