// The host-key replacement's handling of the confirmed fingerprint, without a server: a factory
// stands in for the dial and shows the store's check the key a server would offer.
#include "ssh/connection_check.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ssh/known_hosts.h"
#include "unit/support/env_guard.h"
#include "unit/support/scratch.h"

namespace fs = std::filesystem;
using tesk::ssh::Executor;
using tesk::ssh::ExecutorFactory;
using tesk::ssh::ServerConfig;

namespace {

// Real public keys (as `ssh-keygen` writes them): the store only takes whole keys.
const std::string kEdA = "AAAAC3NzaC1lZDI1NTE5AAAAIOkhGNxInONYNaqOu4f3ffr4ZiO8tdZ2KqTTC8V/HXDI";
const std::string kEdB = "AAAAC3NzaC1lZDI1NTE5AAAAIJpvuln6t3qQZqJ/08r+/9YtR+aUwi18iThUjA1tOw3i";

// What a real dial does once the key exchange is done: the offered key goes through the store's
// check (which the replacement's probe refuses), and the dial fails with that refusal.
ExecutorFactory offering(const std::string& keyBase64, int* dials) {
  return [keyBase64, dials](const ServerConfig& s) -> tesk::Result<std::unique_ptr<Executor>> {
    ++*dials;
    auto st = tesk::ssh::checkHostKey(tesk::ssh::hostKeyAddress(s), "ssh-ed25519", keyBase64);
    if (!st) return tesk::fail(tesk::wrap("failed to dial", st.error()));
    return tesk::fail("the probe let the key through");
  };
}

class ReplaceHostKeyConfirmation : public ::testing::Test {
 protected:
  void SetUp() override {
    knownHosts_.set(store());
    server_.type = "app";
    server_.publicIP = "192.0.2.9";
    server_.sshPort = 22;
  }
  fs::path store() const { return scratch_.path() / "known_hosts"; }
  static std::string fingerprint(const std::string& key) {
    return tesk::ssh::fingerprintOf("ssh-ed25519", key).value();
  }

  tesk::testing::ScratchDir scratch_{"tesk-cc"};
  tesk::testing::EnvGuard knownHosts_{"TESK_KNOWN_HOSTS"};
  ServerConfig server_;
  int dials_ = 0;
};

TEST_F(ReplaceHostKeyConfirmation, BlankConfirmationIsRefusedBeforeAnyDial) {
  auto r = tesk::ssh::ReplaceHostKey(server_, " \t\r\n ", offering(kEdA, &dials_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "cannot replace the host key of 192.0.2.9:22: no confirmed fingerprint");
  EXPECT_EQ(r.error().kind(), tesk::ErrorKind::InvalidInput);
  EXPECT_EQ(dials_, 0);
  EXPECT_FALSE(fs::exists(store()));
}

// The page sends the fingerprint back as it showed it; one pasted from elsewhere may carry blanks
// or a line break at either end, which are no part of it.
TEST_F(ReplaceHostKeyConfirmation, BlanksAroundTheConfirmationAreNoPartOfIt) {
  const std::string fp = fingerprint(kEdA);
  auto r = tesk::ssh::ReplaceHostKey(server_, " \t" + fp + "\r\n", offering(kEdA, &dials_));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "known");
  EXPECT_EQ(r->fingerprint, fp);
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(tesk::testing::slurp(store()), "192.0.2.9:22 ssh-ed25519 " + kEdA + "\n");
}

TEST_F(ReplaceHostKeyConfirmation, AnotherKeyIsRefusedNamingTheConfirmationWithoutItsBlanks) {
  const std::string confirmed = fingerprint(kEdA);
  auto r = tesk::ssh::ReplaceHostKey(server_, "  " + confirmed + "\n", offering(kEdB, &dials_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the host key of 192.0.2.9:22 was not replaced: the server now offers "
            "the ssh-ed25519 key " +
                fingerprint(kEdB) + ", not the confirmed " + confirmed);
  EXPECT_EQ(r.error().kind(), tesk::ErrorKind::HostKey);
  EXPECT_FALSE(fs::exists(store()));
}

}  // namespace
