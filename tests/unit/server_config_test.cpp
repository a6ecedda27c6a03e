/*
 * Checks how a server record turns into JSON and back, and how it behaves when copied. The JSON
 * tests build a record or parse a literal, convert it through nlohmann's ordered_json, and compare
 * text, keys or decoded fields, so key order is part of what is held. The settings-file form comes
 * from withoutPasswords, whose result is encoded the same way. The other tests work on jump-host
 * chains in memory, where a copy must have hops of its own.
 */
#include "ssh/server_config.h"

#include <gtest/gtest.h>

#include "app/local_files.h"

using tesk::ssh::ServerConfig;

namespace {

TEST(ServerConfigJson, KeysInFieldOrderAndJumpHostOnlyWhenPresent) {
  ServerConfig s;
  s.type = "sbc";
  s.publicIP = "203.0.113.12";
  s.sshPort = 1022;
  // ordered_json keeps insertion order, so the dump pins the order in which the encoder writes its
  // keys. Empty strings are written, while an unset jumpHost leaves no key.
  nlohmann::ordered_json j = s;
  EXPECT_EQ(
      j.dump(),
      R"({"type":"sbc","publicIP":"203.0.113.12","privateIP":"","sshPort":1022,"sshUser":"","sshPassword":"","domain":"","netmask":""})");
  ServerConfig hub;
  hub.type = "hub";
  hub.jumpHost = std::make_shared<ServerConfig>(s);
  nlohmann::ordered_json h = hub;
  ASSERT_TRUE(h.contains("jumpHost"));
  EXPECT_EQ(h["jumpHost"]["publicIP"], "203.0.113.12");
  // With jumpHost last, the outer record's fields come before the nested ones. The position checks
  // in later tests rely on this, since find stops at the first match.
  EXPECT_EQ(std::prev(h.end()).key(), "jumpHost");
}

// A key login travels only when set (records without one read and write as before), and a
// settings file keeps the key file's path but never its passphrase, down the jump-host chain.
TEST(ServerConfigJson, KeyFileAndPassphraseOnlyWhenSetPassphraseNeverExported) {
  ServerConfig s;
  s.type = "hub";
  s.sshPassword = "pw";
  s.sshKeyFile = "/home/ops/.ssh/id_ed25519";
  s.sshKeyPassphrase = "secret phrase";
  // The copy is made before jumpHost is assigned, so the chain is two records long and the hop
  // itself has no jumpHost.
  s.jumpHost = std::make_shared<ServerConfig>(s);
  nlohmann::ordered_json j = s;
  // Both searches stop at the outer record; equal positions mean the two key fields stand directly
  // between sshPassword and domain.
  EXPECT_EQ(
      j.dump().find(
          R"("sshPassword":"pw","sshKeyFile":"/home/ops/.ssh/id_ed25519","sshKeyPassphrase":"secret phrase","domain")"),
      0u + j.dump().find(R"("sshPassword")"));
  auto back = j.get<ServerConfig>();
  ASSERT_TRUE(back.jumpHost);
  EXPECT_EQ(back.jumpHost->sshKeyFile, "/home/ops/.ssh/id_ed25519");
  EXPECT_EQ(back.jumpHost->sshKeyPassphrase, "secret phrase");
  nlohmann::ordered_json exported = tesk::app::withoutPasswords(back);
  EXPECT_EQ(exported.dump().find("secret phrase"), std::string::npos) << exported.dump();
  EXPECT_EQ(exported["jumpHost"]["sshKeyFile"], "/home/ops/.ssh/id_ed25519");
  EXPECT_FALSE(exported.contains("sshKeyPassphrase"));
}

// The older algorithms are one hop's own: on only where set, written only when on (records that
// never had the key read and write as before), kept in a settings file, down the chain.
TEST(ServerConfigJson, AllowOlderAlgorithmsOnlyWhereSetAndKeptInSettingsFiles) {
  ServerConfig s;
  s.type = "hub";
  s.allowOlderAlgorithms = true;
  // The hop keeps the default, to show that the outer record's setting is not passed down to it.
  s.jumpHost = std::make_shared<ServerConfig>();
  s.jumpHost->type = "sbc";
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump().find(R"("sshPassword":"","allowOlderAlgorithms":true,"domain")"),
            j.dump().find(R"("sshPassword")"))
      << j.dump();
  EXPECT_FALSE(j["jumpHost"].contains("allowOlderAlgorithms")) << j.dump();
  auto back = j.get<ServerConfig>();
  EXPECT_TRUE(back.allowOlderAlgorithms);
  ASSERT_TRUE(back.jumpHost);
  EXPECT_FALSE(back.jumpHost->allowOlderAlgorithms);
  ServerConfig copied = back;
  EXPECT_TRUE(copied.allowOlderAlgorithms);
  nlohmann::ordered_json exported = tesk::app::withoutPasswords(back);
  EXPECT_EQ(exported["allowOlderAlgorithms"], true) << exported.dump();
  // A value of another type is refused, as every field's is.
  EXPECT_THROW(
      nlohmann::ordered_json::parse(R"({"allowOlderAlgorithms":"yes"})").get<ServerConfig>(),
      nlohmann::json::type_error);
}

TEST(ServerConfigJson, MissingKeysAreZeroUnknownIgnoredNullJumpHostAbsent) {
  auto s =
      nlohmann::ordered_json::parse(R"({"type":"cm","extra":1,"jumpHost":null,"sshUser":"ops"})")
          .get<ServerConfig>();
  EXPECT_EQ(s.type, "cm");
  EXPECT_EQ(s.sshUser, "ops");
  EXPECT_EQ(s.sshPort, 0);
  EXPECT_FALSE(s.jumpHost);
  // A quoted port is a type error, not converted to 22, and a top-level array is refused the same
  // way.
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"sshPort":"22"})").get<ServerConfig>(),
               nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::ordered_json::parse(R"([1])").get<ServerConfig>(),
               nlohmann::json::type_error);
}

// Copy construction and assignment are checked separately. If the hop were shared, blanking the
// copy's password would blank hub's too.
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

// A chain built in code (not decoded) can be any length: copying, stripping passwords and
// destroying it must not recurse through it.
TEST(ServerConfig, LongChainsAreCopiedStrippedAndDestroyedWithoutRecursion) {
  constexpr int kLinks = 300000;
  ServerConfig head;
  ServerConfig* link = &head;
  for (int i = 0; i < kLinks; ++i) {
    link->sshPassword = "pw" + std::to_string(i);
    link->jumpHost = std::make_shared<ServerConfig>();
    link = link->jumpHost.get();
  }
  // The loop gave head pw0, its hop pw1 and so on, but left the last record it created without a
  // password.
  link->sshPassword = "last";
  ServerConfig copy = head;
  ServerConfig stripped = tesk::app::withoutPasswords(head);
  int n = 0;
  const ServerConfig* c = &copy;
  const ServerConfig* s = &stripped;
  // The three chains are walked in step, head setting the length. A copy that ends early fails the
  // null check before it is read, and comparing c with h shows that the copy holds its own record
  // at that depth. The count includes head: 300000 + 1 = 300001.
  for (const ServerConfig* h = &head; h != nullptr;
       h = h->jumpHost.get(), c = c->jumpHost.get(), s = s->jumpHost.get()) {
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(c, h);
    ASSERT_EQ(c->sshPassword, h->sshPassword);
    ASSERT_EQ(s->sshPassword, "");
    ++n;
  }
  EXPECT_EQ(n, kLinks + 1);
  EXPECT_EQ(head.jumpHost->sshPassword, "pw1");
}

TEST(ServerConfigJson, JumpHostsDecodeTwoLevelsDeepAndNoFurther) {
  auto two =
      nlohmann::ordered_json::parse(R"({"jumpHost":{"sshUser":"a","jumpHost":{"sshUser":"b"}}})");
  auto s = two.get<ServerConfig>();
  ASSERT_TRUE(s.jumpHost && s.jumpHost->jumpHost);
  EXPECT_EQ(s.jumpHost->jumpHost->sshUser, "b");
  // The innermost object is empty yet still counts as a third level; a null in its place means no
  // jump host, so that input decodes.
  auto three = nlohmann::ordered_json::parse(R"({"jumpHost":{"jumpHost":{"jumpHost":{}}}})");
  EXPECT_THROW(three.get<ServerConfig>(), nlohmann::json::other_error);
  auto threeNull = nlohmann::ordered_json::parse(R"({"jumpHost":{"jumpHost":{"jumpHost":null}}})");
  EXPECT_NO_THROW(threeNull.get<ServerConfig>());
}

}  // namespace
