#include "ssh/known_hosts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/support/env_guard.h"
#include "unit/support/scratch.h"

namespace fs = std::filesystem;
using tesk::testing::EnvGuard;
using tesk::testing::slurp;
using tesk::testing::spit;
using ::testing::HasSubstr;

namespace {

// Real public keys (as `ssh-keygen` writes them): the store only takes whole keys.
const std::string kEdA = "AAAAC3NzaC1lZDI1NTE5AAAAIOkhGNxInONYNaqOu4f3ffr4ZiO8tdZ2KqTTC8V/HXDI";
const std::string kEdB = "AAAAC3NzaC1lZDI1NTE5AAAAIJpvuln6t3qQZqJ/08r+/9YtR+aUwi18iThUjA1tOw3i";
const std::string kEdC = "AAAAC3NzaC1lZDI1NTE5AAAAIOWlOmr10cWZCv4ncuqBWEEl+FCGT7HpDVaW7Q+Li/Bp";
const std::string kRsa =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC43whdRWuLI6YycgwOVjpVC2a5hex33BjwzY6GSLGatsGJlSz"
    "vYlfff+fmbMXC8f0YEBdxqfOG8XdpcWs3IuS/3nOG2ajZFRFnPqJtlfuau5c+lJVzrqxYTPUmZyRb7C"
    "otK6jQYLgp1lbB7t2RoYsYLF9CdJxddYa/SyLCc/9KXQ==";
const std::string kEcdsa =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBJSg11ylqxS3Y03K9T59zn8"
    "/97fhPL2jYezwhmYB/4O3/RkpHjwT+9PDZQrbnOWfePSoWVPa4lz84fc8ASFZHC8=";

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.set(scratch_.path() / "sub" / "known_hosts"); }
  tesk::testing::ScratchDir scratch_{"tesk-kh"};
  EnvGuard store_{"TESK_KNOWN_HOSTS"};
  EnvGuard xdg_{"XDG_CONFIG_HOME"};
  EnvGuard home_{"HOME"};
};

TEST_F(KnownHostsTest, FirstKeyRecordedPerAddressAndPort) {
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdA));
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdA));
  // Another port of the same host is another entry.
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:1022", "ssh-ed25519", kEdB));
  auto changed = tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdC);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().text(), HasSubstr("host key of 192.0.2.1:22 has changed"));
  EXPECT_EQ(changed.error().kind(), tesk::ErrorKind::HostKey);
  auto otherType = tesk::ssh::checkHostKey("192.0.2.1:1022", "ssh-rsa", kRsa);
  EXPECT_FALSE(otherType);
  const fs::path store = scratch_.path() / "sub" / "known_hosts";
  EXPECT_EQ(slurp(store),
            "192.0.2.1:22 ssh-ed25519 " + kEdA + "\n192.0.2.1:1022 ssh-ed25519 " + kEdB + "\n");
  EXPECT_EQ(modeOf(store), 0600u);
  EXPECT_EQ(modeOf(store.parent_path()), 0700u);
}

TEST_F(KnownHostsTest, DefaultPathIsPerUserConfig) {
  store_.unset();
  xdg_.set("/some/config");
  EXPECT_EQ(tesk::ssh::knownHostsPath().value(),
            fs::path("/some/config/tesk-ipchange/known_hosts"));
  xdg_.unset();
  home_.set("/home/op");
  EXPECT_EQ(tesk::ssh::knownHostsPath().value(),
            fs::path("/home/op/.config/tesk-ipchange/known_hosts"));
}

TEST_F(KnownHostsTest, DefaultStoreIsCreatedPrivate) {
  store_.unset();
  xdg_.unset();
  home_.set(scratch_.path() / "home");
  ASSERT_TRUE(tesk::ssh::checkHostKey("192.0.2.7:22", "ssh-ed25519", kEdA));
  const fs::path dir = scratch_.path() / "home" / ".config" / "tesk-ipchange";
  EXPECT_EQ(slurp(dir / "known_hosts"), "192.0.2.7:22 ssh-ed25519 " + kEdA + "\n");
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "known_hosts"), 0600u);
}

// Without any per-user directory the store has no private place: the check refuses rather than
// fall back to the shared temporary directory, where another user could plant the file.
TEST_F(KnownHostsTest, NoHomeMeansNoStoreAndNoTrust) {
  store_.unset();
  xdg_.unset();
  home_.unset();
  const fs::path shared = fs::temp_directory_path() / "tesk-ipchange" / "known_hosts";
  const bool existedBefore = fs::exists(shared);
  auto r = tesk::ssh::checkHostKey("192.0.2.9:22", "ssh-ed25519", kEdA);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("no private place for the SSH known-hosts store"));
  EXPECT_EQ(r.error().kind(), tesk::ErrorKind::HostKey);
  if (!existedBefore) {
    EXPECT_FALSE(fs::exists(shared)) << "the store went to the shared directory";
  }
  // A relative setting is no private place either.
  home_.set("relative/home");
  EXPECT_FALSE(tesk::ssh::checkHostKey("192.0.2.9:22", "ssh-ed25519", kEdA));
}

// What another local user could leave where the store is opened; each is refused and the file
// it points at is left as it was.
TEST_F(KnownHostsTest, PlantedOrLooseStoresAreRefused) {
  const fs::path store = scratch_.path() / "kh";
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [&] {
         spit(elsewhere, "");
         fs::create_symlink(elsewhere, store);
       },
       "symbolic link"},
      {"writable by others",
       [&] {
         spit(store, "");
         fs::permissions(store, fs::perms(0666));
       },
       "writable by group or others"},
      {"hard link",
       [&] {
         spit(elsewhere, "");
         fs::create_hard_link(elsewhere, store);
       },
       "more than one name"},
      {"owned by another user",
       [&] {
         spit(store, "");
         ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0);
       },
       "owned by another user"},
  };
  store_.set(store);
  for (const auto& c : cases) {
    if (std::string(c.name) == "owned by another user" && ::geteuid() != 0) continue;
    fs::remove(store);
    fs::remove(elsewhere);
    c.plant();
    auto r = tesk::ssh::checkHostKey("192.0.2.3:22", "ssh-ed25519", kEdA);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(),
                HasSubstr("cannot use the SSH known-hosts store " + store.string()))
        << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.why)) << c.name;
    EXPECT_EQ(r.error().kind(), tesk::ErrorKind::HostKey) << c.name;
    EXPECT_EQ(slurp(store), "") << c.name;
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(slurp(elsewhere), "") << c.name;
    }
  }
  // A directory anyone may write to (without the sticky bit) is no place for it either.
  const fs::path open = scratch_.path() / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777));
  store_.set(open / "known_hosts");
  auto r = tesk::ssh::checkHostKey("192.0.2.3:22", "ssh-ed25519", kEdA);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("writable by group or others"));
  EXPECT_FALSE(fs::exists(open / "known_hosts"));
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
// The store and the file its writers lock, nothing else.
const std::vector<std::string> kStoreFiles = {"known_hosts", "known_hosts.lock"};

// A line cut short (a full disk, or a crash while an older version appended to the store) holds
// no key. Checking that server again records its key as at first use instead of calling it
// "changed", the other servers' records survive, and the store that results is whole.
TEST_F(KnownHostsTest, ACutLineIsNoKey) {
  const fs::path store = scratch_.path() / "sub" / "known_hosts";
  const std::string others =
      "192.0.2.10:22 ssh-ed25519 " + kEdB + "\n192.0.2.11:2222 ssh-rsa " + kRsa + "\n";
  struct Case {
    const char* name;
    std::string type, key;
    std::string cut;  // what the damaged line holds after the address
  };
  const std::vector<Case> cases = {
      {"key cut inside a base64 group", "ssh-ed25519", kEdA, "ssh-ed25519 " + kEdA.substr(0, 31)},
      {"key cut between base64 groups", "ssh-ed25519", kEdA, "ssh-ed25519 " + kEdA.substr(0, 40)},
      {"only the key's own type name left", "ssh-ed25519", kEdA,
       "ssh-ed25519 " + kEdA.substr(0, 20)},
      {"no key at all", "ssh-ed25519", kEdA, "ssh-ed"},
      {"RSA modulus missing", "ssh-rsa", kRsa, "ssh-rsa " + kRsa.substr(0, 24)},
      {"RSA padding cut", "ssh-rsa", kRsa, "ssh-rsa " + kRsa.substr(0, kRsa.size() - 2)},
      {"ECDSA point cut", "ecdsa-sha2-nistp256", kEcdsa,
       "ecdsa-sha2-nistp256 " + kEcdsa.substr(0, 60)},
      {"cut line continued by a later record", "ssh-ed25519", kEdA,
       "ssh-ed25519 " + kEdA.substr(0, 31) + "192.0.2.12:22 ssh-ed25519 " + kEdC + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store.parent_path());
    fs::create_directories(store.parent_path());
    spit(store, others + "192.0.2.1:22 " + c.cut);

    auto r = tesk::ssh::checkHostKey("192.0.2.1:22", c.type, c.key);
    ASSERT_TRUE(r) << r.error().text();
    const std::string whole = others + "192.0.2.1:22 " + c.type + " " + c.key + "\n";
    EXPECT_EQ(slurp(store), whole);
    EXPECT_EQ(modeOf(store), 0600u);
    EXPECT_EQ(namesIn(store.parent_path()), kStoreFiles);

    // What is recorded now is a key: the same one passes, another one is refused.
    EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", c.type, c.key));
    auto changed = tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdC);
    ASSERT_FALSE(changed);
    EXPECT_THAT(changed.error().text(), HasSubstr("host key of 192.0.2.1:22 has changed"));
    // So are the other servers' records.
    EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.10:22", "ssh-ed25519", kEdB));
    EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.11:2222", "ssh-rsa", kRsa));
    EXPECT_FALSE(tesk::ssh::checkHostKey("192.0.2.10:22", "ssh-ed25519", kEdC));
    EXPECT_EQ(slurp(store), whole);
  }
}

// A new record replaces the store whole instead of growing it in place: a reader that opened
// the store before still sees the old file complete, and no temporary file is left beside it.
TEST_F(KnownHostsTest, RecordingReplacesTheStoreWhole) {
  const fs::path store = scratch_.path() / "sub" / "known_hosts";
  ASSERT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdA));
  std::ifstream reader(store, std::ios::binary);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(tesk::ssh::checkHostKey("192.0.2.2:22", "ssh-rsa", kRsa));
  const std::string seen(std::istreambuf_iterator<char>(reader), {});
  EXPECT_EQ(seen, "192.0.2.1:22 ssh-ed25519 " + kEdA + "\n");
  EXPECT_EQ(slurp(store),
            "192.0.2.1:22 ssh-ed25519 " + kEdA + "\n192.0.2.2:22 ssh-rsa " + kRsa + "\n");
  EXPECT_EQ(modeOf(store), 0600u);
  EXPECT_EQ(namesIn(store.parent_path()), kStoreFiles);
}

// Several programs recording at once (the window and the command line) each keep their records:
// a replacing write must not drop what another process recorded meanwhile.
TEST_F(KnownHostsTest, ProcessesRecordingAtOnceLoseNothing) {
  const fs::path store = scratch_.path() / "sub" / "known_hosts";
  constexpr int kProcesses = 4;
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string address =
            "198.51.100." + std::to_string(p) + ":" + std::to_string(1000 + i);
        if (auto r = tesk::ssh::checkHostKey(address, "ssh-ed25519", kEdA); !r) {
          ++bad;
          std::fprintf(stderr, "%s: %s\n", address.c_str(), r.error().text().c_str());
        }
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = slurp(store);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      const std::string line = "198.51.100." + std::to_string(p) + ":" + std::to_string(1000 + i) +
                               " ssh-ed25519 " + kEdA + "\n";
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kProcesses * kEach);
}

// A key the store could not read back as a key is not written: it would pass as a first use on
// every connection.
TEST_F(KnownHostsTest, AKeyThatIsNotWholeIsNotRecorded) {
  const fs::path store = scratch_.path() / "sub" / "known_hosts";
  const std::vector<std::pair<std::string, std::string>> offered = {
      {"ssh-ed25519", ""}, {"ssh-ed25519", "AAAA1"}, {"ssh-ed25519", kEdA.substr(0, 40)},
      {"ssh-rsa", kEdA},   {"no-such-type", kEdA},
  };
  for (const auto& [type, key] : offered) {
    SCOPED_TRACE(type + " " + key);
    auto r = tesk::ssh::checkHostKey("192.0.2.5:22", type, key);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("cannot record the host key of 192.0.2.5:22"));
    EXPECT_EQ(r.error().kind(), tesk::ErrorKind::HostKey);
    EXPECT_EQ(slurp(store), "");
  }
}

// What a shell command printed on its standard output.
std::string outputOf(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The fingerprint the operator sees must be the one `ssh-keygen -l` prints for the server's key
// file, so that it can be compared with what the server's administrator reads out.
TEST_F(KnownHostsTest, FingerprintIsWhatSshKeygenPrints) {
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    SCOPED_TRACE(type);
    const fs::path key = scratch_.path() / (std::string("key_") + type);
    ASSERT_EQ(std::system(("ssh-keygen -q -t " + std::string(type) + " -N '' -f " + key.string() +
                           " >/dev/null")
                              .c_str()),
              0);
    // "ssh-ed25519 AAAA... comment"
    std::istringstream pub(slurp(key.string() + ".pub"));
    std::string keyType, keyBase64;
    pub >> keyType >> keyBase64;
    // "256 SHA256:... comment (ED25519)"
    std::istringstream listed(outputOf("ssh-keygen -l -E sha256 -f " + key.string() + ".pub"));
    std::string bits, expected;
    listed >> bits >> expected;
    ASSERT_TRUE(expected.starts_with("SHA256:")) << expected;
    auto fp = tesk::ssh::fingerprintOf(keyType, keyBase64);
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(*fp, expected);
  }
  EXPECT_FALSE(tesk::ssh::fingerprintOf("ssh-ed25519", kEdA.substr(0, 40)));
}

// A check tells a watch on its thread what it found, so the connection test can show the
// fingerprints without reading an error's text; a probing watch reads the key of its address
// without consulting or changing the store.
TEST_F(KnownHostsTest, WatchSeesNewKnownChangedAndProbeTouchesNothing) {
  const fs::path store = scratch_.path() / "sub" / "known_hosts";
  const std::string fpA = tesk::ssh::fingerprintOf("ssh-ed25519", kEdA).value();
  const std::string fpC = tesk::ssh::fingerprintOf("ssh-ed25519", kEdC).value();
  tesk::ssh::HostKeyWatch watch;
  ASSERT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdA));
  ASSERT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdA));
  ASSERT_FALSE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdC));
  ASSERT_EQ(watch.checks().size(), 3u);
  const std::vector<std::string> statuses = {watch.checks()[0].status, watch.checks()[1].status,
                                             watch.checks()[2].status};
  EXPECT_EQ(statuses, (std::vector<std::string>{"new", "known", "changed"}));
  EXPECT_EQ(watch.checks()[0].fingerprint, fpA);
  EXPECT_EQ(watch.checks()[0].recordedFingerprint, "");
  const auto* changed = watch.find("192.0.2.1:22");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->fingerprint, fpC);
  EXPECT_EQ(changed->recordedFingerprint, fpA);
  EXPECT_EQ(
      nlohmann::ordered_json(*changed).dump(),
      R"({"address":"192.0.2.1:22","status":"changed","keyType":"ssh-ed25519","fingerprint":")" +
          fpC + R"(","recordedKeyType":"ssh-ed25519","recordedFingerprint":")" + fpA + R"("})");

  const std::string before = slurp(store);
  {
    tesk::ssh::HostKeyWatch probe("192.0.2.1:22");
    auto r = tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdC);
    ASSERT_FALSE(r) << "a probe must end the connection before any login";
    EXPECT_EQ(r.error().kind(), tesk::ErrorKind::HostKey);
    // Another address (a jump host) is checked against the store as always.
    EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.9:22", "ssh-ed25519", kEdB));
    ASSERT_NE(probe.find("192.0.2.1:22"), nullptr);
    EXPECT_EQ(probe.find("192.0.2.1:22")->status, "offered");
    EXPECT_EQ(probe.find("192.0.2.1:22")->fingerprint, fpC);
    EXPECT_EQ(probe.find("192.0.2.1:22")->keyBase64, kEdC);
  }
  EXPECT_EQ(slurp(store), before + "192.0.2.9:22 ssh-ed25519 " + kEdB + "\n");
  EXPECT_EQ(watch.checks().size(), 3u) << "the inner watch collects, not the outer one";
}

// Inside a watch that confirms first uses, a key the store does not hold is refused unrecorded
// (the operator sees its fingerprint first); recorded and changed keys are checked as always.
TEST_F(KnownHostsTest, AConfirmingWatchRefusesAFirstUseUnrecorded) {
  const fs::path store = scratch_.path() / "sub" / "known_hosts";
  ASSERT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdA));
  const std::string before = slurp(store);
  tesk::ssh::HostKeyWatch watch(tesk::ssh::FirstUse::Confirm);
  struct Case {
    std::string address;
    std::string key;
    bool passes;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1:22", kEdA, true, "known"},
      {"192.0.2.1:22", kEdC, false, "changed"},
      {"192.0.2.7:22", kEdB, false, "unknown"},
      {"192.0.2.9:22/10.0.0.5:22", kEdB, false, "unknown"},
  };
  for (const auto& c : cases) {
    auto r = tesk::ssh::checkHostKey(c.address, "ssh-ed25519", c.key);
    EXPECT_EQ(bool(r), c.passes) << c.address;
    ASSERT_NE(watch.find(c.address), nullptr) << c.address;
    EXPECT_EQ(watch.find(c.address)->status, c.status) << c.address;
    if (!r) {
      EXPECT_EQ(r.error().kind(), tesk::ErrorKind::HostKey) << c.address;
    }
  }
  EXPECT_THAT(tesk::ssh::checkHostKey("192.0.2.7:22", "ssh-ed25519", kEdB).error().text(),
              ::testing::HasSubstr(tesk::ssh::fingerprintOf("ssh-ed25519", kEdB).value()));
  EXPECT_EQ(slurp(store), before) << "nothing recorded without the operator's word";
  // The operator's word records it; the same key then passes.
  ASSERT_TRUE(tesk::ssh::replaceHostKey("192.0.2.7:22", "ssh-ed25519", kEdB));
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.7:22", "ssh-ed25519", kEdB));
  EXPECT_EQ(watch.find("192.0.2.7:22")->status, "known");
}

// The operator's edits of a real store: list shows each record with its fingerprint, replace
// puts the confirmed key in the record's place, forget removes one record and says whether
// there was one; the others stay as they were and the store stays private and whole.
TEST_F(KnownHostsTest, ListReplaceAndForgetEditTheStore) {
  const fs::path store = scratch_.path() / "sub" / "known_hosts";
  auto none = tesk::ssh::listKnownHosts();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(store)) << "listing must not create the store";
  auto nothing = tesk::ssh::forgetHostKey("192.0.2.1:22");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(fs::exists(store));

  ASSERT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdA));
  ASSERT_TRUE(tesk::ssh::checkHostKey("192.0.2.2:1022", "ssh-rsa", kRsa));
  ASSERT_TRUE(tesk::ssh::checkHostKey("192.0.2.3:22", "ecdsa-sha2-nistp256", kEcdsa));

  auto listed = tesk::ssh::listKnownHosts();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].address, "192.0.2.2:1022");
  EXPECT_EQ((*listed)[1].keyType, "ssh-rsa");
  EXPECT_EQ((*listed)[1].fingerprint, tesk::ssh::fingerprintOf("ssh-rsa", kRsa).value());

  // Replacing the middle record: the server now offers another key, and it passes.
  ASSERT_FALSE(tesk::ssh::checkHostKey("192.0.2.2:1022", "ssh-ed25519", kEdB));
  ASSERT_TRUE(tesk::ssh::replaceHostKey("192.0.2.2:1022", "ssh-ed25519", kEdB));
  EXPECT_EQ(slurp(store), "192.0.2.1:22 ssh-ed25519 " + kEdA + "\n192.0.2.2:1022 ssh-ed25519 " +
                              kEdB + "\n192.0.2.3:22 ecdsa-sha2-nistp256 " + kEcdsa + "\n");
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.2:1022", "ssh-ed25519", kEdB));
  EXPECT_FALSE(tesk::ssh::checkHostKey("192.0.2.2:1022", "ssh-rsa", kRsa));
  // A key that is not whole is never recorded, not even by a replacement.
  EXPECT_FALSE(tesk::ssh::replaceHostKey("192.0.2.2:1022", "ssh-ed25519", kEdB.substr(0, 30)));

  auto gone = tesk::ssh::forgetHostKey("192.0.2.1:22");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  auto again = tesk::ssh::forgetHostKey("192.0.2.1:22");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(slurp(store), "192.0.2.2:1022 ssh-ed25519 " + kEdB +
                              "\n192.0.2.3:22 ecdsa-sha2-nistp256 " + kEcdsa + "\n");
  EXPECT_EQ(modeOf(store), 0600u);
  EXPECT_EQ(namesIn(store.parent_path()), kStoreFiles);
  // Forgotten, the server's next key is a first use again.
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", kEdC));
}

// A relative TESK_KNOWN_HOSTS would follow the working directory, which may be anyone's.
TEST_F(KnownHostsTest, RelativeStoreSettingIsRefused) {
  store_.set("relative/known_hosts");
  auto p = tesk::ssh::knownHostsPath();
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().text(), HasSubstr("TESK_KNOWN_HOSTS must be an absolute path"));
  EXPECT_FALSE(tesk::ssh::checkHostKey("192.0.2.9:22", "ssh-ed25519", kEdA));
  EXPECT_FALSE(fs::exists("relative"));
}

}  // namespace
