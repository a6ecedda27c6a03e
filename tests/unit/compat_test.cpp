// The older algorithms' lists, and the texts that name what an operator does about a server that
// offers only those or a key file in PuTTY's format.
#include "ssh/compat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "ssh/server_config.h"
#include "support/scratch.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// A key made for this test alone by Debian's putty-tools 0.78 (puttygen -t ed25519
// --new-passphrase /dev/null), held here rather than in a file so that the Windows build's test
// program has it under Wine too.
constexpr const char* kSamplePpk = R"(PuTTY-User-Key-File-3: ssh-ed25519
Encryption: none
Comment: tesk unit test sample
Public-Lines: 2
AAAAC3NzaC1lZDI1NTE5AAAAIJWEvfd6u74ez3L1aR57RsuX18LvJIAewOBx4s8Q
/let
Private-Lines: 1
AAAAINpi5u48IBUTYVVJL2MFk81iP91lW2od0ixMvp+xwGxd
Private-MAC: 7c1c57b8653e98470592b6e1ebe9543cee59fe8c78383b4ff419a01593080fdd
)";

TEST(OlderAlgorithms, EachListKeepsTheDefaultsFirstAndAddsOnlyOlderOnes) {
  for (const auto& list : tesk::ssh::kOlderAlgorithmLists) {
    const std::string defaults(list.defaults);
    const std::string older(list.older);
    EXPECT_FALSE(older.empty()) << list.name;
    for (const char* modern : {"ssh-ed25519", "curve25519-sha256", "aes256-gcm@openssh.com",
                               "hmac-sha2-256-etm@openssh.com"}) {
      // Nothing modern is among the additions.
      EXPECT_EQ(older.find(modern), std::string::npos) << list.name;
    }
    for (const char* old : {"ssh-rsa", "sha1", "-cbc"}) {
      EXPECT_EQ(defaults.find(old), std::string::npos) << list.name << " already has " << old;
    }
  }
}

TEST(OlderAlgorithms, EveryListIsOneLibsshTakes) {
  ssh_session s = ssh_new();
  ASSERT_NE(s, nullptr);
  auto st = tesk::ssh::allowOlderAlgorithms(s);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
  // A list of names libssh does not know is refused, so the call does check.
  EXPECT_NE(ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, "no-such-kex"), SSH_OK);
  ssh_free(s);
}

TEST(ConnectionErrors, TheFixableOnesGetTheirMessage) {
  const std::string libssh =
      "failed to dial: dial tcp 10.0.0.5:22: kex error : no match for method kex algos: server "
      "[diffie-hellman-group14-sha1], client [curve25519-sha256]";
  const std::string ppk = tesk::ssh::puttyKeyError("C:\\keys\\ops key.ppk").text();
  struct Case {
    std::string text;
    std::string key;  // empty: none
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {libssh + std::string(tesk::ssh::kOlderAlgorithmsHint), "sshOlderAlgorithms", "detail",
       libssh},
      {"failed to connect to jumphost 1.2.3.4:22: " + libssh +
           std::string(tesk::ssh::kOlderAlgorithmsHint),
       "sshOlderAlgorithms", "detail", "failed to connect to jumphost 1.2.3.4:22: " + libssh},
      // With the setting on, there is nothing more to tick: libssh's words alone.
      {libssh, "", "", ""},
      {"failed to dial: " + ppk, "sshPuttyKey", "file", "C:\\keys\\ops key.ppk"},
      {"failed to dial: cannot use the key file /k: not a private key", "", "", ""},
      {"failed to dial: dial tcp 10.0.0.5:22: Connection refused", "", "", ""},
  };
  for (const auto& c : cases) {
    auto m = tesk::ssh::keyedConnectionError(c.text);
    if (c.key.empty()) {
      EXPECT_FALSE(m.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(m->key, c.key);
    ASSERT_EQ(m->values.size(), 1u);
    EXPECT_EQ(m->values[0].first, c.name);
    EXPECT_EQ(m->values[0].second, c.value);
  }
  auto older =
      tesk::ssh::keyedConnectionError(libssh + std::string(tesk::ssh::kOlderAlgorithmsHint));
  ASSERT_TRUE(older.has_value());
  const std::string zh = tesk::messageText(*older);
  EXPECT_THAT(zh, HasSubstr("允许较旧的算法"));
  EXPECT_THAT(zh, HasSubstr("server [diffie-hellman-group14-sha1]"));
}

TEST(PuttyKeys, TheirFirstLineTellsThemApart) {
  const std::string sample = kSamplePpk;
  struct Case {
    std::string text;
    bool putty;
  };
  const std::vector<Case> cases = {
      {sample, true},
      {"\r\n" + sample, true},
      {"PuTTY-User-Key-File-2: ssh-rsa\nEncryption: none\n", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n", false},
      {"-----BEGIN RSA PRIVATE KEY-----\n", false},
      {"Comment: PuTTY-User-Key-File-3\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tesk::ssh::isPuttyKey(c.text), c.putty) << c.text;
}

TEST(PuttyKeys, AKeyFileInPuttysFormatSaysHowToExportIt) {
  tesk::testing::ScratchDir dir("tesk-compat");
  const fs::path copy = dir.path() / "ops.ppk";
  // Owner-only, as a key file must be before anything reads it (an access list on Windows).
  ASSERT_TRUE(tesk::replacePrivateFile(copy, kSamplePpk));
  auto locked = tesk::ssh::keyFileNeedsPassphrase(copy.string());
  ASSERT_FALSE(locked.has_value());
  const std::string text = locked.error().text();
  EXPECT_EQ(locked.error().kind(), tesk::ErrorKind::InvalidInput);
  EXPECT_THAT(text, HasSubstr(copy.string()));
  EXPECT_THAT(text, HasSubstr("PuTTY"));
  EXPECT_THAT(text, HasSubstr("Conversions > Export OpenSSH key"));
  EXPECT_THAT(text, HasSubstr("puttygen " + copy.string() + " -O private-openssh -o"));
  auto m = tesk::ssh::keyedConnectionError(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->key, "sshPuttyKey");
  EXPECT_THAT(tesk::messageText(*m), HasSubstr("PuTTY 格式"));
}

}  // namespace
