// The loopback servers shared by the whole integration binary, started once.
#include <cstdio>
#include <optional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "integration/support/sshd_fixture.h"
#include "support/env_guard.h"

namespace tesk::testing {

namespace {

// Null except between SetUp and TearDown.
SshdServer* gJump = nullptr;
SshdServer* gTarget = nullptr;

class SshdEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tesk-known-hosts-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    knownHosts_ = tmpl;
    knownHostsVar_.emplace("TESK_KNOWN_HOSTS", knownHosts_);
    // Port 0 lets each server pick a free port; the different loopback addresses keep jump host
    // and target distinguishable.
    gJump = new SshdServer(SshdOptions{"127.0.0.1", 0, "DEBUG1"});
    gTarget = new SshdServer(SshdOptions{"127.0.0.3", 0, "VERBOSE"});
    gJump->Start();
    gTarget->Start();
    std::printf("[ sshd     ] %s: jump host at %s (pid %d), target at %s (pid %d)\n",
                Sh("/usr/sbin/sshd -V 2>&1 | head -1").c_str(), gJump->address().c_str(),
                gJump->pid(), gTarget->address().c_str(), gTarget->pid());
  }
  void TearDown() override {
    // The destructor stops the server and removes its directory.
    delete gJump;
    delete gTarget;
    gJump = gTarget = nullptr;
    knownHostsVar_.reset();
    ::unlink(knownHosts_.c_str());
  }

 private:
  std::string knownHosts_;  // the store every connection of the binary uses
  std::optional<EnvGuard> knownHostsVar_;
};

// Registered during static initialisation, before the tests run; GoogleTest takes ownership and
// deletes the environment itself.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SshdEnvironment);

}  // namespace

// Call these from running tests, not from static initialisers or parameter generators, which run
// before SetUp has created the servers.
SshdServer& JumpServer() { return *gJump; }
SshdServer& TargetServer() { return *gTarget; }

}  // namespace tesk::testing
