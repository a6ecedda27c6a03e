#include "ssh/known_hosts.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/support/scratch.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tesk::testing::slurp;
using tesk::testing::spit;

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

// Sets or unsets an environment variable for one test and puts the old value back afterwards.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const fs::path& v) { ::setenv(name_, v.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
  EXPECT_EQ(tesk::ssh::knownHostsPath().value(), fs::path("/some/config/tesk-ipchange/known_hosts"));
  xdg_.unset();
  home_.set("/home/op");
  EXPECT_EQ(tesk::ssh::knownHostsPath().value(), fs::path("/home/op/.config/tesk-ipchange/known_hosts"));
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
    EXPECT_THAT(r.error().text(), HasSubstr("cannot use the SSH known-hosts store " + store.string())) << c.name;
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
  return names;
}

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
    EXPECT_EQ(namesIn(store.parent_path()), std::vector<std::string>{"known_hosts"});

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
  EXPECT_EQ(namesIn(store.parent_path()), std::vector<std::string>{"known_hosts"});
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
        if (!tesk::ssh::checkHostKey(address, "ssh-ed25519", kEdA)) ++bad;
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
      {"ssh-ed25519", ""},
      {"ssh-ed25519", "AAAA1"},
      {"ssh-ed25519", kEdA.substr(0, 40)},
      {"ssh-rsa", kEdA},
      {"no-such-type", kEdA},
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

}  // namespace
