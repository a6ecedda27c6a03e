// A server whose sudo asks for the login user's password (the CM, set so by the cluster's
// `--sudo cm=password`): the connection finds it once and gives the password to every sudo of a
// command on standard input. The CM logs in with its key here, so that a key login whose record
// carries no password, or a wrong one, can be tried as well; the password login with such a sudo
// is part of the whole change (run_change_test.cpp).
#include <unistd.h>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/cluster/sim_cluster.h"

namespace tesk::cluster {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SudoAsksForPassword : public SimClusterTest {
 public:
  static void SetUpTestSuite() {
    SimClusterTest::SetUpTestSuite();
    setUp_ = clusterCommand({"reset", "--auth", "cm=key", "--sudo", "cm=password", "cm"});
  }
  // The next suite starts from its own full reset; this one puts the CM back at once anyway,
  // so that a run of this suite alone leaves the cluster as it found it.
  static void TearDownTestSuite() { (void)clusterCommand({"reset", "cm"}); }

 protected:
  void SetUp() override {
    SimClusterTest::SetUp();
    ASSERT_TRUE(setUp_);
    auto st = readStatus();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    cm_ = st->server("cm");
    ASSERT_EQ(cm_.auth, "key");
    ASSERT_EQ(cm_.sudo, "password");
  }
  ssh::ServerConfig cmWith(const std::string& password) const {
    ssh::ServerConfig c = directServer("cm");
    c.sshKeyFile = cm_.keyFile;
    c.sshPassword = password;
    return c;
  }
  // The CM's processes whose command line holds `text`, as root sees them.
  static std::string processesWith(const std::string& text) {
    return runCluster({"exec", "cm", "sh", "-c",
                       "for p in /proc/[0-9]*; do tr '\\0' ' ' <$p/cmdline 2>/dev/null; echo; "
                       "done | grep -F -- \"$0\" | grep -v grep",
                       text},
                      false)
        .output;
  }

  SimServer cm_;
  static inline ::testing::AssertionResult setUp_ = ::testing::AssertionSuccess();
};

TEST_F(SudoAsksForPassword, EverySudoOfACommandGetsThePasswordOnItsInput) {
  auto e = ssh::NewExecutor(cmWith(cm_.password));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  // Without the password, sudo refuses: the server really asks.
  EXPECT_FALSE((*e)->GivesSudoPassword());
  auto who = (*e)->Execute("id -un; sudo id -un");
  ASSERT_TRUE(who.has_value()) << who.error().text();
  EXPECT_EQ(*who, "velmora\nroot\n");
  EXPECT_TRUE((*e)->GivesSudoPassword());

  // Several invocations: in a list, in a pipe, `sudo sh -c`, `sudo -i`, and one whose output
  // is thrown away.
  auto many = (*e)->Execute(
      "sudo mkdir -p /root/t && sudo sh -c 'id -u; touch /root/t/x' && sudo id -u | sudo cat && "
      "sudo -i sh -c 'echo $HOME' && sudo ls /root/t 2>/dev/null");
  ASSERT_TRUE(many.has_value()) << many.error().text();
  EXPECT_EQ(*many, "0\n0\n/root\nx\n");

  // The command's own input comes after the password's line, whole.
  auto in = (*e)->ExecuteWith("sudo cat", ssh::CommandOptions::WithInput("one\ntwo'\"\n"));
  ASSERT_TRUE(in.has_value()) << in.error().text();
  EXPECT_EQ(*in, "one\ntwo'\"\n");
  // As the database steps send it: the option file on standard input of the client in the
  // container, through sudo.
  auto sql = runMysql(**e, sim().cmLayout == "container", "SELECT 40+2", sim().mysqlRootPassword);
  ASSERT_TRUE(sql.has_value()) << sql.error().text();
  EXPECT_THAT(*sql, HasSubstr("42"));

  // While a command runs through sudo, no process on the CM carries the password in its
  // arguments: not the shell, not sudo, not what sudo runs.
  auto ps = (*e)->Execute(
      "sudo sh -c 'for p in /proc/[0-9]*; do tr \"\\0\" \" \" <$p/cmdline 2>/dev/null; echo; "
      "done'");
  ASSERT_TRUE(ps.has_value()) << ps.error().text();
  EXPECT_THAT(*ps, HasSubstr("sudo -k -S -p"));  // the listing saw the run's own sudo
  EXPECT_THAT(*ps, Not(HasSubstr(cm_.password)));
  (void)(*e)->Close();
}

TEST_F(SudoAsksForPassword, ATimedOutCommandIsEndedAsRoot) {
  auto e = ssh::NewExecutor(cmWith(cm_.password));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  auto r = (*e)->ExecuteWithTimeout("sudo sleep 3141", std::chrono::seconds(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  // The sleep runs as root, out of the login user's reach: only a clean-up through sudo, with
  // the password, ends it.
  std::string left;
  for (int i = 0; i < 30; ++i) {
    left = processesWith("sleep 3141");
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left, "");
  (void)(*e)->Close();
}

TEST_F(SudoAsksForPassword, AWrongOrMissingPasswordFailsClearlyAndIsTriedOnce) {
  // A key login without a password: nothing to give sudo.
  auto none = ssh::NewExecutor(cmWith(""));
  ASSERT_TRUE(none.has_value()) << none.error().text();
  auto r = (*none)->Execute("sudo true");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Authentication);
  EXPECT_THAT(r.error().text(), HasSubstr("asks for a password"));
  EXPECT_THAT(r.error().text(), HasSubstr("has none to give it"));
  (void)(*none)->Close();

  // A wrong one: refused once, with sudo's words; the same connection and a new one do not try
  // it again.
  const std::string wrong = "Wrong'pw#" + std::to_string(::getpid());
  auto e = ssh::NewExecutor(cmWith(wrong));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  auto first = (*e)->Execute("sudo true");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), ErrorKind::Authentication);
  EXPECT_THAT(first.error().text(), HasSubstr("refused the login password"));
  EXPECT_THAT(first.error().text(), HasSubstr("1 incorrect password attempt"));
  EXPECT_THAT(first.error().text(), Not(HasSubstr(wrong)));
  const auto start = std::chrono::steady_clock::now();
  auto again = (*e)->Execute("sudo true");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), first.error().text());
  (void)(*e)->Close();
  auto e2 = ssh::NewExecutor(cmWith(wrong));
  ASSERT_TRUE(e2.has_value()) << e2.error().text();
  auto third = (*e2)->Execute("sudo true");
  ASSERT_FALSE(third.has_value());
  EXPECT_THAT(third.error().text(), HasSubstr("refused the login password earlier"));
  // Neither asked sudo: a refusal takes PAM's two-second delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // A command without sudo still runs.
  auto plain = (*e2)->Execute("echo plain");
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(*plain, "plain\n");
  (void)(*e2)->Close();
}

}  // namespace
}  // namespace tesk::cluster
