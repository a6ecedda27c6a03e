#include "ssh/known_hosts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/support/scratch.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tesk::testing::slurp;
using tesk::testing::spit;

namespace {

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
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", "AAAA1"));
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", "AAAA1"));
  // Another port of the same host is another entry.
  EXPECT_TRUE(tesk::ssh::checkHostKey("192.0.2.1:1022", "ssh-ed25519", "BBBB2"));
  auto changed = tesk::ssh::checkHostKey("192.0.2.1:22", "ssh-ed25519", "CCCC3");
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().text(), HasSubstr("host key of 192.0.2.1:22 has changed"));
  EXPECT_EQ(changed.error().kind(), tesk::ErrorKind::HostKey);
  auto otherType = tesk::ssh::checkHostKey("192.0.2.1:1022", "ssh-rsa", "BBBB2");
  EXPECT_FALSE(otherType);
  const fs::path store = scratch_.path() / "sub" / "known_hosts";
  EXPECT_EQ(slurp(store), "192.0.2.1:22 ssh-ed25519 AAAA1\n192.0.2.1:1022 ssh-ed25519 BBBB2\n");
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
  ASSERT_TRUE(tesk::ssh::checkHostKey("192.0.2.7:22", "ssh-ed25519", "KEY7"));
  const fs::path dir = scratch_.path() / "home" / ".config" / "tesk-ipchange";
  EXPECT_EQ(slurp(dir / "known_hosts"), "192.0.2.7:22 ssh-ed25519 KEY7\n");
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
  auto r = tesk::ssh::checkHostKey("192.0.2.9:22", "ssh-ed25519", "KEY9");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("no private place for the SSH known-hosts store"));
  EXPECT_EQ(r.error().kind(), tesk::ErrorKind::HostKey);
  if (!existedBefore) {
    EXPECT_FALSE(fs::exists(shared)) << "the store went to the shared directory";
  }
  // A relative setting is no private place either.
  home_.set("relative/home");
  EXPECT_FALSE(tesk::ssh::checkHostKey("192.0.2.9:22", "ssh-ed25519", "KEY9"));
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
    auto r = tesk::ssh::checkHostKey("192.0.2.3:22", "ssh-ed25519", "KEY3");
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
  auto r = tesk::ssh::checkHostKey("192.0.2.3:22", "ssh-ed25519", "KEY3");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("writable by group or others"));
  EXPECT_FALSE(fs::exists(open / "known_hosts"));
}

}  // namespace
