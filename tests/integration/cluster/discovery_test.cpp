// Discovery against the simulated CM through the real executor, in both layouts: the cluster's
// name, database password, version and the two ini files (whose names differ from any default,
// beside a decoy), and the error when the clusters directory is missing.
#include <gtest/gtest.h>

#include "integration/cluster/workflow_support.h"
#include "ipchange/discovery.h"
#include "ipchange/version.h"

namespace tesk::cluster {
namespace {

// Each typed test runs once per CM layout and compares what the discovery calls return with the
// simulator's own status report, so the expected names are not fixed here. The name found first is
// passed on to the file lookup, so a failure to find it ends the test. The failure tests then
// break one condition at a time, the clusters directory or the SSH login, and check how the error
// text begins.
template <typename Layout>
class Discovery : public InLayout<Layout> {};
TYPED_TEST_SUITE(Discovery, CmLayouts, CmLayoutNames);

TYPED_TEST(Discovery, ReadsTheClustersFacts) {
  const auto st = statusJson();
  const auto cm = serverConfig("cm");
  auto name = ipchange::GetClusterName(cm);
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(*name, st.value("clusterName", "?"));

  auto password = ipchange::GetMySQLPassword(cm);
  ASSERT_TRUE(password.has_value()) << password.error().text();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both passwords if they differed.
  EXPECT_TRUE(*password == sim().mysqlRootPassword) << "not the database password";

  auto version = ipchange::GetCMVersion(cm);
  ASSERT_TRUE(version.has_value()) << version.error().text();
  EXPECT_EQ(*version, this->version_);
  EXPECT_EQ(ipchange::IsDockerDeployment(*version), this->container());

  auto files = ipchange::ResolveClusterFiles(cm, *name);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  EXPECT_EQ(files->sbcFile, st.value("sbcIniFile", "?"));
  EXPECT_EQ(files->proxyFile, st.value("proxyIniFile", "?"));
  EXPECT_NE(files->sbcFile, st.value("decoyIniFile", "?"));
}

class DiscoveryFailures : public SimClusterTest {};

TEST_F(DiscoveryFailures, MissingClustersDirectory) {
  ASSERT_TRUE(clusterCommand({"exec", "cm", "mv", "/home/clusters", "/home/clusters.aside"}));
  auto name = ipchange::GetClusterName(serverConfig("cm"));
  // The name comes from the simulator, since GetClusterName is expected to fail here.
  auto files = ipchange::ResolveClusterFiles(serverConfig("cm"), sim().clusterName);
  // Moved back before the ASSERTs below, because a failing ASSERT leaves the test and the
  // directory would stay aside.
  EXPECT_TRUE(clusterCommand({"exec", "cm", "mv", "/home/clusters.aside", "/home/clusters"}));
  ASSERT_FALSE(name.has_value());
  EXPECT_TRUE(name.error().text().starts_with("failed to list clusters directory: "))
      << name.error().text();
  ASSERT_FALSE(files.has_value());
  EXPECT_TRUE(files.error().text().starts_with("failed to list cluster directory: "))
      << files.error().text();
}

TEST_F(DiscoveryFailures, UnreachableCm) {
  auto cm = serverConfig("cm");
  // Only this local copy gets the wrong password.
  cm.sshPassword += "-wrong";
  auto name = ipchange::GetClusterName(cm);
  ASSERT_FALSE(name.has_value());
  EXPECT_TRUE(name.error().text().starts_with("failed to create SSH executor: "))
      << name.error().text();
  EXPECT_TRUE(holdsNoPassword("the error", name.error().text()));
}

}  // namespace
}  // namespace tesk::cluster
