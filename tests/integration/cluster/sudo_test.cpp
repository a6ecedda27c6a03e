// Every step of the tool runs its commands with "sudo " in front and cannot answer a password
// prompt: sudo must work without one on all four servers.
#include <gtest/gtest.h>

#include "integration/cluster/sim_cluster.h"

namespace tesk::cluster {
namespace {

class PasswordlessSudo : public SimClusterTest {};

TEST_F(PasswordlessSudo, WorksOnEveryServer) {
  for (const char* name : {"cm", "sbc", "proxy", "hub"}) {
    SCOPED_TRACE(name);
    auto e = connect(name);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    // -n: fail instead of prompting, so a password requirement shows as an error, not a hang.
    auto t = (*e)->Execute("sudo -n true");
    EXPECT_TRUE(t.has_value()) << t.error().text();
    auto who = (*e)->Execute("id -un; sudo -n id -un");
    ASSERT_TRUE(who.has_value()) << who.error().text();
    EXPECT_EQ(*who, sim().server(name).user + "\nroot\n");
  }
}

TEST_F(PasswordlessSudo, RefusalIsAnErrorNotAPrompt) {
  // The check above must be able to fail: a user without a sudoers entry is refused at once.
  auto e = connect("sbc");
  ASSERT_TRUE(e.has_value()) << e.error().text();
  auto r = (*e)->Execute("sudo -n -u nobody sudo -n true");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::CommandFailed);
  EXPECT_TRUE(
      r.error().text().starts_with("failed to run command: Process exited with status 1, stderr: "))
      << r.error().text();
}

}  // namespace
}  // namespace tesk::cluster
