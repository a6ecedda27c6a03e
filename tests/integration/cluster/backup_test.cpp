// The backup phase against the simulated cluster through the real executors, in both CM
// layouts: every step leaves its copy under /tmp of the server that holds the original (and of
// no other), and the database step leaves a real dump of the four tables on the CM.
#include <algorithm>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/cluster/workflow_support.h"
#include "ipchange/backup.h"

namespace tesk::cluster {
namespace {

// Takes the first underscore followed by fourteen digits in the step's command, so
// `profile_20250102030405.bak` gives `20250102030405`. Without a match the result is empty, which
// the length check of 14 in the first test reports.
std::string stampOf(const ipchange::StepResult& r) {
  std::smatch m;
  static const std::regex stamp(R"(_(\d{14}))");
  return std::regex_search(r.command, m, stamp) ? m[1].str() : "";
}

// The typed tests run once for each layout in CmLayouts. The base depends on the template
// parameter, so inherited members such as container() must be reached through `this->`.
template <typename Layout>
class Backups : public InLayout<Layout> {};
TYPED_TEST_SUITE(Backups, CmLayouts, CmLayoutNames);

TYPED_TEST(Backups, EveryStepLeavesItsCopyOnItsServer) {
  auto record = simRecord();
  auto results = ipchange::ExecuteAllBackups(record);
  // Fatal on a mismatch, because the code below indexes the results by position up to 7.
  ASSERT_EQ(results.size(), 8u);
  for (const auto& r : results) {
    SCOPED_TRACE(r.stepId);
    EXPECT_TRUE(r.success) << r.message << ": " << r.error;
    EXPECT_EQ(r.message, "备份成功");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(stampOf(r).size(), 14u) << r.command;
    EXPECT_TRUE(holdsNoPassword("the result", r.command + r.output + r.error));
  }
  struct Copy {
    // Position in the results, counted from 0, not the step's id. Index 0 appears twice in the
    // table because the first step copies two files.
    size_t index;
    const char* server;
    std::string original;
    std::string name;  // in the backup's folder, with {} for the step's time stamp
  };
  const std::string cluster = "/home/clusters/" + record.clusterName + "/";
  const Copy copies[] = {
      {0, "cm", cluster + record.clusterSBCFile,
       "clusters_{}/" + record.clusterName + "/" + record.clusterSBCFile},
      {0, "cm", cluster + record.clusterProxyFile,
       "clusters_{}/" + record.clusterName + "/" + record.clusterProxyFile},
      {1, "cm", "/home/env/config.ini", "cm_config_{}.ini"},
      {2, "sbc", "/home/env/config.ini", "sbc_config_{}.ini"},
      {3, "proxy", "/home/env/config.ini", "proxy_config_{}.ini"},
      {4, "cm", "/etc/profile", "profile_{}.bak"},
      {5, "cm", "/vldata/server/cmenv/nginx/conf/vhosts/dm.conf", "dm.conf_{}.bak"},
      {6, "cm", "/vldata/server/cmenv/rocketmq/conf/broker.conf", "broker.conf_{}.bak"},
  };
  for (const auto& c : copies) {
    const auto& made = results[c.index].copies;
    // Found by the original's path, so the order in which a step lists its copies does not matter.
    auto it = std::find_if(made.begin(), made.end(),
                           [&](const auto& m) { return m.target == c.original; });
    ASSERT_NE(it, made.end()) << c.original;
    const std::string copy = it->copy;
    SCOPED_TRACE(copy);
    // In a fresh folder of root's own, under a place of root's own: no other user of the server
    // could have made, read or swapped it.
    const std::string stamp = stampOf(results[c.index]);
    const std::string prefix = "/var/backups/tesk-ipchange/" + stamp + ".";
    ASSERT_TRUE(copy.starts_with(prefix)) << copy;
    // The search starts behind the prefix to skip the slashes within it. The prefix is 27
    // characters of path, 14 of stamp and a dot, so the first slash from offset 42 on ends the
    // folder's name.
    const std::string folder = copy.substr(0, copy.find('/', prefix.size()));
    // The pattern comes from the table, so fmt can check it only at run time. For the first step
    // the name itself holds subfolders, so the copy lies deeper than directly in the folder.
    EXPECT_EQ(copy, folder + "/" + fmt::format(fmt::runtime(c.name), stamp));
    // One stat call prints a line for each path in argument order: the common parent, this step's
    // folder, then the copy. The expected text relies on that order.
    auto modes = runOn(c.server,
                       "sudo stat -c '%U:%G %a' /var/backups/tesk-ipchange " + folder + " " + copy);
    ASSERT_TRUE(modes.has_value()) << modes.error().text();
    EXPECT_EQ(*modes, "root:root 700\nroot:root 700\nroot:root 600\n");
    EXPECT_EQ(it->owner, "root:root");
    EXPECT_EQ(it->mode, "600");
    auto same = runOn(c.server, "sudo cmp " + c.original + " " + copy);
    EXPECT_TRUE(same.has_value()) << same.error().text();
    for (const char* other : {"cm", "sbc", "proxy"}) {
      // Compared as text, since two `const char*` values would compare addresses.
      if (std::string(other) == c.server) continue;
      auto absent = runOn(other, "test ! -e " + copy);
      EXPECT_TRUE(absent.has_value()) << "the copy is also on " << other;
    }
  }

  // The dump: on the CM itself, whichever layout, holding the four tables.
  const auto& db = results[7];
  ASSERT_EQ(db.copies.size(), 1u);
  const std::string dump = db.copies[0].copy;
  EXPECT_TRUE(dump.starts_with("/var/backups/tesk-ipchange/" + stampOf(db) + ".")) << dump;
  if (this->container()) {
    // The container form needs `-i`, which keeps standard input open through docker exec, because
    // mysqldump reads its options from /dev/stdin.
    EXPECT_TRUE(db.command.starts_with(
        "sudo docker exec -i mysql mysqldump --defaults-extra-file=/dev/stdin -u root "))
        << db.command;
  } else {
    EXPECT_TRUE(
        db.command.starts_with("sudo /vldata/server/cmenv/mysql/bin/mysqldump "
                               "--defaults-extra-file=/dev/stdin -u root "))
        << db.command;
  }
  // With `-o` grep prints just the matching part, one match to a line, so the comparison checks
  // the order of the tables as well as their names. The single quotes keep the remote shell from
  // running the backticks as a command.
  auto tables = runOn("cm", "sudo grep -o 'CREATE TABLE `[a-z_]*`' " + dump);
  ASSERT_TRUE(tables.has_value()) << tables.error().text();
  EXPECT_EQ(*tables,
            "CREATE TABLE `cluster`\nCREATE TABLE `cluster_server_node`\n"
            "CREATE TABLE `cluster_domain_setting`\nCREATE TABLE `server_info`\n");
  // grep -c counts matching lines, not rows: a table whose rows share one INSERT line adds 1
  // however many rows it has.
  auto rows = runOn("cm", "sudo grep -c 'INSERT INTO' " + dump);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  EXPECT_EQ(*rows, "4\n");
}

// One extra character makes the database password wrong while the rest of the record stays valid.
// The step therefore gets as far as running the dump, and the error has to carry the database's
// own refusal.
TYPED_TEST(Backups, WrongDatabasePasswordFailsTheDumpOnly) {
  auto record = simRecord();
  record.mysqlPassword += "x";
  auto r = ipchange::ExecuteBackupStep(record, "1.8");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "备份失败");
  EXPECT_TRUE(r.error.starts_with("failed to run command: ")) << r.error;
  EXPECT_TRUE(r.command.find(" --defaults-extra-file=/dev/stdin ") != std::string::npos)
      << r.command;
  EXPECT_TRUE(r.error.find("Access denied") != std::string::npos) << r.error;
  EXPECT_TRUE(holdsNoPassword("the result", r.command + r.output + r.error));
}

class BackupStamps : public SimClusterTest {};

TEST_F(BackupStamps, CallsInDifferentSecondsKeepBothCopies) {
  auto record = simRecord();
  auto first = ipchange::ExecuteBackupStep(record, "1.2");
  // The stamp counts whole seconds, so a pause longer than one second guarantees two different
  // stamps: a call at 10.95 s is followed by one no earlier than 12.05 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto second = ipchange::ExecuteBackupStep(record, "1.2");
  ASSERT_TRUE(first.success && second.success) << first.error << second.error;
  ASSERT_NE(stampOf(first), stampOf(second));
  ASSERT_EQ(first.copies.size(), 1u);
  ASSERT_EQ(second.copies.size(), 1u);
  // ls fails if either path is missing, so one command checks that the second backup did not
  // replace the first.
  auto both =
      runOn("cm", fmt::format("sudo ls {} {}", first.copies[0].copy, second.copies[0].copy));
  EXPECT_TRUE(both.has_value()) << both.error().text();
}

TEST_F(BackupStamps, MissingSourceFails) {
  ASSERT_TRUE(
      clusterCommand({"exec", "sbc", "mv", "/home/env/config.ini", "/home/env/config.aside"}));
  auto r = ipchange::ExecuteBackupStep(simRecord(), "1.3");
  // The file goes back before any check of the result, so a failed expectation cannot leave the
  // SBC without its configuration.
  EXPECT_TRUE(
      clusterCommand({"exec", "sbc", "mv", "/home/env/config.aside", "/home/env/config.ini"}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "备份失败");
  EXPECT_TRUE(r.error.starts_with("failed to run command: Process exited with status 1"))
      << r.error;
  EXPECT_EQ(r.server, "SBC");
}

}  // namespace
}  // namespace tesk::cluster
