// `cluster reset` is what lets every suite start from the same cluster: it must undo a file
// rewrite and a database change made through the tool's own command forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/cluster/sim_cluster.h"

namespace tesk::cluster {
namespace {

std::string sedPattern(const std::string& ip) {
  std::string p;
  for (char ch : ip) {
    if (ch == '.') p += '\\';
    p += ch;
  }
  return p;
}

bool container() { return sim().cmLayout == "container"; }

// The row is looked up by private address, which the update leaves alone, so the same query finds
// it before the change, after it and after the reset. \G ends the statement and prints each column
// as "name: value" on its own line, the form the checks below rely on.
Result<std::string> selectSbcRow(ssh::Executor& cm) {
  return runMysql(cm, container(),
                  fmt::format("SELECT public_ip FROM vl_dm.cluster WHERE intranet_ip='{}'\\G",
                              sim().server("sbc").privateIP),
                  sim().mysqlRootPassword);
}

class ClusterReset : public SimClusterTest {};

TEST_F(ClusterReset, UndoesAFileRewriteAndADatabaseUpdate) {
  const SimServer& sbc = sim().server("sbc");
  const std::string file = "/home/env/config.ini";
  // Kept outside the block because they must outlive the sessions and be compared after the reset.
  std::string fileBefore, rowBefore;
  {
    auto sbcExec = connect("sbc");
    ASSERT_TRUE(sbcExec.has_value()) << sbcExec.error().text();
    auto cm = connect("cm");
    ASSERT_TRUE(cm.has_value()) << cm.error().text();

    auto before = (*sbcExec)->Execute("cat " + file);
    ASSERT_TRUE(before.has_value()) << before.error().text();
    fileBefore = *before;
    ASSERT_NE(fileBefore.find("public_ip=" + sbc.oldPublicIP + "\n"), std::string::npos)
        << fileBefore;
    auto sed = (*sbcExec)->Execute(fmt::format("sudo sed -i 's/{}/{}/g' {}",
                                               sedPattern(sbc.oldPublicIP), sbc.newPublicIP, file));
    ASSERT_TRUE(sed.has_value()) << sed.error().text();
    auto after = (*sbcExec)->Execute("cat " + file);
    ASSERT_TRUE(after.has_value()) << after.error().text();
    // sed exits with 0 even when nothing matched, so only this second read proves there is a
    // change for the reset to undo.
    ASSERT_NE(*after, fileBefore);
    EXPECT_NE(after->find("public_ip=" + sbc.newPublicIP + "\n"), std::string::npos) << *after;

    auto row = selectSbcRow(**cm);
    ASSERT_TRUE(row.has_value()) << row.error().text();
    rowBefore = *row;
    ASSERT_NE(rowBefore.find("public_ip: " + sbc.oldPublicIP + "\n"), std::string::npos)
        << rowBefore;
    auto upd =
        runMysql(**cm, container(),
                 fmt::format("UPDATE vl_dm.cluster SET public_ip='{}' WHERE intranet_ip='{}';",
                             sbc.newPublicIP, sbc.privateIP),
                 sim().mysqlRootPassword);
    ASSERT_TRUE(upd.has_value()) << upd.error().text();
    // An UPDATE that matches no row succeeds too, hence the second query.
    auto changed = selectSbcRow(**cm);
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    ASSERT_EQ(*changed,
              "*************************** 1. row ***************************\npublic_ip: " +
                  sbc.newPublicIP + "\n");
  }

  // Reset ends every server's processes, our sessions included; connect afresh afterwards.
  ASSERT_TRUE(clusterCommand({"reset"}));

  auto sbcExec = connect("sbc");
  ASSERT_TRUE(sbcExec.has_value()) << sbcExec.error().text();
  auto file2 = (*sbcExec)->Execute("cat " + file);
  ASSERT_TRUE(file2.has_value()) << file2.error().text();
  // Compares the whole file, not just the address line. A mismatch does not stop the test, so the
  // database is still checked.
  EXPECT_EQ(*file2, fileBefore);
  auto cm = connect("cm");
  ASSERT_TRUE(cm.has_value()) << cm.error().text();
  auto row2 = selectSbcRow(**cm);
  ASSERT_TRUE(row2.has_value()) << row2.error().text();
  EXPECT_EQ(*row2, rowBefore);
}

}  // namespace
}  // namespace tesk::cluster
