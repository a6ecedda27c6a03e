// Which commands the connection treats as using sudo, and the shape of the command it sends
// where sudo asks for the password. That the sent command works is proven on a real sudo in
// tests/integration/cluster/sudo_password_test.cpp.
#include <gtest/gtest.h>

#include "core/rules.h"
#include "ssh/connection.h"

namespace tesk::ssh {
namespace {

TEST(SudoPassword, CommandsThatUseSudo) {
  for (const char* c : {"sudo true", "id; sudo -i bash -c 'x'", "a && sudo b", "x | sudo tee f",
                        "(sudo ls)", "/usr/bin/sudo ls", "sudo"}) {
    EXPECT_TRUE(usesSudo(c)) << c;
  }
  for (const char* c : {"echo hi", "cat /etc/sudoers", "visudo -c", "pseudo x", "sudo_x", ""}) {
    EXPECT_FALSE(usesSudo(c)) << c;
  }
}

TEST(SudoPassword, TheSentCommandReadsThePasswordFirstAndKeepsTheCommand) {
  const std::string sent = withSudoPassword("sudo cat | wc -c");
  EXPECT_EQ(sent.rfind("IFS= read -r TESK_SUDO_PW; ", 0), 0u) << sent;
  EXPECT_NE(sent.find("command sudo -k -S -p '' \"$@\""), std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("; sudo cat | wc -c")) << sent;
}

TEST(SudoPassword, SecretsMasked) {
  EXPECT_EQ(maskSecret("a pw b pw", "pw"), "a ****** b ******");
  EXPECT_EQ(maskSecret("a pw", ""), "a pw");
}

}  // namespace
}  // namespace tesk::ssh
