// The accounts file and the Login operation, with real Argon2id hashes in a scratch directory.
#include "app/accounts.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/support/env_guard.h"
#include "unit/support/scratch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.h"

namespace fs = std::filesystem;
using namespace tesk::app;

using tesk::testing::slurp;
using tesk::testing::spit;
using ::testing::HasSubstr;

namespace {

// GoogleTest builds a new fixture for each test, so accounts added in one test are not seen by the
// next.
class AccountsTest : public ::testing::Test {
 protected:
  // The fixture does not create conf. Tests that write the file by hand create the parent first,
  // while tests that start with add() also check that the store creates the missing directory
  // itself.
  fs::path file() const { return dir_ / "conf" / "accounts.json"; }
  tesk::testing::ScratchDir scratch_{"tesk-accounts"};
  // Bound to the path held by scratch_, so it has to be declared after it: members are initialised
  // in declaration order.
  const fs::path& dir_ = scratch_.path();
};

// An accounts file with one account, written as another program (or person) might leave it.
void plantAccount(const fs::path& file, const std::string& name, const std::string& password) {
  // Must run before spit, because conf does not exist yet when this is a test's first step.
  fs::create_directories(file.parent_path());
  auto hash = hashPassword(password);
  // A failed ASSERT leaves only this helper, not the calling test. The void return type is what
  // allows ASSERT here.
  ASSERT_TRUE(hash);
  // The name goes into the JSON unescaped, so callers must pass one without quotes or backslashes.
  spit(file, R"({"accounts":[{"username":")" + name +
                 R"(","role":"Administrator","passwordHash":")" + *hash + "\"}]}\n");
  // Set explicitly because the umask may leave a new file group-writable, which the store refuses.
  // Tests that loosen the mode do so after this call.
  fs::permissions(file, fs::perms(0600));
}

// Runs a test step in another working directory and comes back.
class InDirectory {
 public:
  // old_ is initialised before the constructor body changes directory, so it holds the place to
  // return to.
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(AccountsPath, ChosenFromTheEnvironment) {
  struct Case {
    const char* name;
    // std::nullopt leaves the variable unset, while "" sets it to empty. The table needs both,
    // since they are different states of the environment.
    std::optional<std::string> file, xdg, home;
    std::optional<std::string> expected;  // none: refused
  };
  // The order of precedence is explicit file, then XDG_CONFIG_HOME, then HOME. The two settings
  // treat a relative value differently: XDG_CONFIG_HOME "rel" is skipped in favour of /home/op,
  // but a relative TESK_ACCOUNTS_FILE is refused outright, even with a usable /xdg beside it.
  const std::vector<Case> cases = {
      {"explicit file wins", "/srv/a.json", "/xdg", "/home/op", "/srv/a.json"},
      {"configuration home", std::nullopt, "/xdg", "/home/op", "/xdg/tesk-ipchange/accounts.json"},
      {"empty explicit file is no setting", "", "/xdg", "/home/op",
       "/xdg/tesk-ipchange/accounts.json"},
      {"home fallback", std::nullopt, std::nullopt, "/home/op",
       "/home/op/.config/tesk-ipchange/accounts.json"},
      {"relative configuration home is ignored", std::nullopt, "rel", "/home/op",
       "/home/op/.config/tesk-ipchange/accounts.json"},
      // Without an absolute home the file would land wherever the program was started.
      {"no home", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty home", std::nullopt, "", "", std::nullopt},
      {"relative home", std::nullopt, "rel", "home/op", std::nullopt},
      {"relative explicit file", "accounts.json", "/xdg", "/home/op", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are controlled in every case, so the environment of whoever runs the
    // tests cannot change the outcome. The guards last until the end of the loop body, past the
    // call under test.
    tesk::testing::EnvGuard f("TESK_ACCOUNTS_FILE", c.file), x("XDG_CONFIG_HOME", c.xdg),
        h("HOME", c.home);
    auto path = accountsFilePath();
    if (c.expected) {
      ASSERT_TRUE(path) << path.error().text();
      EXPECT_EQ(*path, fs::path(*c.expected));
    } else {
      ASSERT_FALSE(path) << path->string();
      EXPECT_THAT(path.error().text(), HasSubstr("no private place for the accounts file"));
    }
  }
}

TEST(PasswordHash, RoundTripWithArgon2id) {
  auto hash = hashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_TRUE(hash->starts_with("$argon2id$")) << *hash;
  EXPECT_EQ(hash->find("correct horse"), std::string::npos);
  EXPECT_TRUE(passwordMatches(*hash, "correct horse"));
  // A trailing blank is part of the password; nothing is trimmed before the comparison.
  EXPECT_FALSE(passwordMatches(*hash, "correct horse "));
  EXPECT_FALSE(passwordMatches(*hash, "Correct horse"));
  // Text that is no hash at all counts as a plain mismatch.
  EXPECT_FALSE(passwordMatches("not a hash", "correct horse"));
  // Salted: the same password never gives the same text twice.
  auto again = hashPassword("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again);
}

TEST_F(AccountsTest, VerifyComparesNamesExactly) {
  AccountStore store(file());
  ASSERT_TRUE(store.add("alice", kRoleAdministrator, "Wonder land 1"));
  ASSERT_TRUE(store.add("bob", kRoleUser, "builder"));

  struct Case {
    const char* user;
    const char* password;
    const char* role;  // nullptr: must fail
  };
  const std::vector<Case> cases = {
      {"alice", "Wonder land 1", kRoleAdministrator},
      {"bob", "builder", kRoleUser},
      {"alice", "wonder land 1", nullptr},
      {"alice", "Wonder land 1 ", nullptr},
      {"alice", " Wonder land 1", nullptr},
      {"alice ", "Wonder land 1", nullptr},
      {" alice", "Wonder land 1", nullptr},
      {"Alice", "Wonder land 1", nullptr},
      {"alice", "builder", nullptr},
      {"carol", "builder", nullptr},
      {"", "", nullptr},
  };
  // Declared outside the loop so that it survives from one case to the next. The first failing
  // row, alice with "wonder land 1", fills it, and each later failure, including the unknown
  // carol, must give the same text.
  std::string failureText;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    auto r = store.verify(c.user, c.password);
    if (c.role) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->username, c.user);
      EXPECT_EQ(r->role, c.role);
    } else {
      // ASSERT rather than EXPECT, since error() is read next and a successful result has none to
      // give.
      ASSERT_FALSE(r);
      // The same words for an unknown name and a wrong password.
      if (failureText.empty()) failureText = r.error().text();
      EXPECT_EQ(r.error().text(), failureText);
    }
  }
}

TEST_F(AccountsTest, TheFileNeverHoldsAPasswordAndOnlyItsOwnerReadsIt) {
  AccountStore store(file());
  const std::string first = "first-Secret-4711";
  const std::string second = "second-Secret-0815";
  ASSERT_TRUE(store.add("alice", kRoleAdministrator, first));
  ASSERT_TRUE(store.add("bob", kRoleUser, second));
  // The file is read after a password change, so the check also covers what setPassword writes and
  // whether bob's earlier password was left behind.
  ASSERT_TRUE(store.setPassword("bob", "third-Secret-1234"));
  std::string bytes = slurp(file());
  for (const std::string& secret : {first, second, std::string("third-Secret-1234")}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  // Shows that hashes really were in the bytes searched; an empty file would pass the loop above.
  EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // st_mode also carries the file type, so a regular file reads 0100600; the mask leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountsTest, PasswdRemoveListAndRefusals) {
  AccountStore store(file());
  // A missing file is an empty list, not an error.
  auto empty = store.list();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(file())) << "listing creates nothing";

  ASSERT_TRUE(store.add("alice", kRoleAdministrator, "old"));
  ASSERT_TRUE(store.add("bob", kRoleUser, "pw"));
  ASSERT_TRUE(store.setPassword("alice", "new"));
  EXPECT_FALSE(store.verify("alice", "old"));
  EXPECT_TRUE(store.verify("alice", "new"));

  ASSERT_TRUE(store.remove("bob"));
  EXPECT_FALSE(store.verify("bob", "pw"));
  auto left = store.list();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].username, "alice");
  EXPECT_EQ((*left)[0].role, kRoleAdministrator);

  struct Refusal {
    const char* what;
    tesk::Status result;
  };
  // The calls run here, top to bottom, while the table is being built; the loop below only looks
  // at the stored results. At this point the store holds alice alone, so the rows for carol cannot
  // fail as duplicates.
  const std::vector<Refusal> refusals = {
      {"duplicate name", store.add("alice", kRoleUser, "x")},
      {"unknown role", store.add("carol", "Root", "x")},
      {"role in other case", store.add("carol", "administrator", "x")},
      {"empty name", store.add("", kRoleUser, "x")},
      {"trailing blank", store.add("carol ", kRoleUser, "x")},
      {"leading blank", store.add(" carol", kRoleUser, "x")},
      {"control character", store.add("car\nol", kRoleUser, "x")},
      {"empty password", store.add("carol", kRoleUser, "")},
      {"passwd of nobody", store.setPassword("nobody", "x")},
      {"remove nobody", store.remove("nobody")},
  };
  for (const auto& r : refusals) {
    EXPECT_FALSE(r.result) << r.what;
  }
  auto after = store.list();
  ASSERT_TRUE(after);
  // Still one account: none of the refused calls left an entry behind.
  EXPECT_EQ(after->size(), 1u);
}

TEST_F(AccountsTest, ADamagedFileIsReportedNotIgnored) {
  fs::create_directories(file().parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // store reads it.
  std::ofstream(file()) << "{ not json";
  // With the mode in order, the permission check passes and it is the parsing that fails.
  fs::permissions(file(), fs::perms(0600));
  AccountStore store(file());
  auto r = store.verify("alice", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("damaged"), std::string::npos) << r.error().text();
  // Adding must not start afresh over a file it cannot parse, as that would wipe out whatever
  // accounts could still be rescued from it. The next line checks that the bytes are unchanged.
  EXPECT_FALSE(store.add("alice", kRoleUser, "x"));
  EXPECT_EQ(slurp(file()), "{ not json");
}

TEST_F(AccountsTest, LoginOperationThroughTheDispatcher) {
  tesk::testing::EnvGuard env("TESK_ACCOUNTS_FILE", file().string());
  // The same dispatcher serves the calls before and after the account is added, so Login has to
  // notice a file that appeared in the meantime.
  Dispatcher d(nullptr);

  // No accounts file exists yet, and the answer must name the command that creates an account.
  Answer none = d.Call("Login", R"(["alice","pw"])");
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.payload.find("tesk-ipchange account add"), std::string::npos) << none.payload;

  ASSERT_TRUE(AccountStore(file()).add("alice", kRoleAdministrator, "pw 1"));
  Answer ok = d.Call("Login", R"(["alice","pw 1"])");
  ASSERT_TRUE(ok.ok) << ok.payload;
  // The whole payload is compared, so an extra field, such as the hash, would fail here.
  EXPECT_EQ(ok.payload, R"({"username":"alice","role":"Administrator"})");

  Answer wrong = d.Call("Login", R"(["alice","pw 1 "])");
  EXPECT_FALSE(wrong.ok);
  Answer blank = d.Call("Login", R"(["alice ","pw 1"])");
  EXPECT_FALSE(blank.ok);
  // A wrong password and an unknown name must look the same to the caller at this level too, not
  // only in AccountStore.
  EXPECT_EQ(blank.payload, wrong.payload);
  Answer arity = d.Call("Login", R"(["alice"])");
  EXPECT_EQ(arity.payload, "Login: expected 2 arguments, got 1");
}

// Started without a usable home (a service, `env -i`, `sudo -u` with a scrubbed environment) in a
// directory others can write to, the program must neither trust an accounts file it finds there
// nor create one: it refuses and says why.
TEST(AccountsPlace, WithoutAPrivateHomeTheWorkingDirectoryIsNotUsed) {
  tesk::testing::ScratchDir cwd("tesk-accounts-cwd");
  // This is where an empty HOME or "." would lead if the path were resolved against the working
  // directory.
  const fs::path planted = cwd.path() / ".config" / "tesk-ipchange" / "accounts.json";
  // The planted credentials are the ones used in the Login call below, so that login would succeed
  // if the file were ever used.
  plantAccount(planted, "mallory", "planted");
  const std::string before = slurp(planted);
  // Declared after cwd and therefore destroyed first: the process has left the directory before
  // the ScratchDir goes.
  InDirectory in(cwd.path());
  // With both of these unset, HOME alone decides the path.
  tesk::testing::EnvGuard f("TESK_ACCOUNTS_FILE", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt);
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(".")}) {
    SCOPED_TRACE(home ? "HOME=" + *home : "no HOME");
    tesk::testing::EnvGuard h("HOME", home);
    Answer login = Dispatcher(nullptr).Call("Login", R"(["mallory","planted"])");
    EXPECT_FALSE(login.ok) << login.payload;
    EXPECT_THAT(login.payload, HasSubstr("no private place for the accounts file"));
  }
  EXPECT_EQ(slurp(planted), before);
  // Once the planted tree is gone, anything still in the directory was put there by the program.
  fs::remove_all(cwd.path() / ".config");
  EXPECT_TRUE(fs::is_empty(cwd.path())) << "something was created in the working directory";
}

// The file is read only when it is this user's own and nobody else can change it, the same rule
// as for the SSH known-hosts store; otherwise every use of it is refused and it stays as it was.
TEST_F(AccountsTest, AFileOthersCouldHaveChangedIsRefused) {
  // Lies outside conf and serves as the second name in the link cases.
  const fs::path elsewhere = dir_ / "elsewhere.json";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"writable by others", [&] { fs::permissions(file(), fs::perms(0606)); },
       "writable by group or others"},
      {"writable by the group", [&] { fs::permissions(file(), fs::perms(0660)); },
       "writable by group or others"},
      {"owned by another user", [&] { ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0); },
       "owned by another user"},
      {"symbolic link",
       [&] {
         fs::rename(file(), elsewhere);
         fs::create_symlink(elsewhere, file());
       },
       "symbolic link"},
      {"hard link", [&] { fs::create_hard_link(file(), elsewhere); }, "more than one name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so an ordinary run skips this case.
    if (std::string(c.name) == "owned by another user" && ::geteuid() != 0) continue;
    // fs::remove deletes a symbolic link itself, not its target, so both names are cleared. A
    // leftover link would send the next planted account into elsewhere.json, and a leftover
    // elsewhere.json would make create_hard_link fail.
    fs::remove(file());
    fs::remove(elsewhere);
    plantAccount(file(), "mallory", "planted");
    c.plant();
    // Taken after the case has altered the file, so the comparison at the end sees only what the
    // store did. For the symbolic link, slurp follows it and compares the target's content.
    const std::string before = slurp(file());
    AccountStore store(file());
    auto login = store.verify("mallory", "planted");
    ASSERT_FALSE(login);
    EXPECT_THAT(login.error().text(),
                HasSubstr("cannot use the accounts file: open " + file().string() + ": "));
    EXPECT_THAT(login.error().text(), HasSubstr(c.why));
    auto listed = store.list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), login.error().text());
    EXPECT_FALSE(store.add("alice", kRoleUser, "pw"));
    EXPECT_FALSE(store.setPassword("mallory", "pw"));
    EXPECT_FALSE(store.remove("mallory"));
    EXPECT_EQ(slurp(file()), before);
  }
  // Nor is a new file made in a directory where anyone could swap it.
  const fs::path open = dir_ / "open";
  fs::create_directories(open);
  // A separate step because the umask can strip bits from the mode of a newly created directory.
  fs::permissions(open, fs::perms(0777));
  auto added = AccountStore(open / "accounts.json").add("alice", kRoleUser, "pw");
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().text(), HasSubstr("writable by group or others"));
  EXPECT_FALSE(fs::exists(open / "accounts.json"));
}

// The hash an unknown name is checked against is there before anyone logs in: making one costs
// as much as checking one, which the first unknown name would otherwise pay on top, telling it
// apart. It costs what a stored hash costs to check.
TEST(PasswordHash, UnknownNamesMeetAReadyHashOfTheSameCost) {
  static_assert(kUnknownUserHash.starts_with("$argon2id$"), "made before the program runs");
  // A std::string copy, because the libsodium call takes a null-terminated C string.
  const std::string dummy(kUnknownUserHash);
  // Returns 0 when the limits match, 1 when they differ and -1 when the string is malformed, so
  // one comparison covers both kinds of fault.
  ASSERT_EQ(crypto_pwhash_argon2id_str_needs_rehash(dummy.c_str(),
                                                    crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                                    crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE),
            0)
      << "not a well-formed hash with the limits hashPassword uses";
  // "$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>": all before the salt sets the cost.
  const auto cost = [](const std::string& h) {
    size_t at = 0;
    // Starts on the '$' at index 0 and moves to the next one three times: 9, 14, then 30 in the
    // example above. The text before index 30, "$argon2id$v=19$m=65536,t=2,p=1", is returned.
    for (int i = 0; i < 3; ++i) at = h.find('$', at + 1);
    return h.substr(0, at);
  };
  auto stored = hashPassword("pw");
  ASSERT_TRUE(stored);
  // Compares against a hash made now, so changing the limits in hashPassword without renewing the
  // constant fails here.
  EXPECT_EQ(cost(dummy), cost(*stored));
  for (const char* guess : {"", "pw", "no such account"}) {
    EXPECT_FALSE(passwordMatches(dummy, guess));
  }
}

}  // namespace
