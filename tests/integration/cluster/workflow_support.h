// What the workflow's cluster tests share: the IP-change record as the page builds it for the
// simulated cluster, suites pinned to one CM layout, a run of code or a program with the
// cluster's hosts file and a resolver that sends no query off the machine, and a scan for the
// cluster's passwords. Runs on the test thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/cluster/sim_cluster.h"
#include "ipchange/records.h"

namespace tesk::cluster {

// `cluster status` as JSON (the keys SimClusterInfo does not keep: ini file names, hosts file).
nlohmann::json statusJson();
// The cluster's hosts file (its domains at their addresses); fails the test and answers "" when
// it is missing.
std::string simHostsText();

// The record the page sends once discovery has run: servers at their new public IPs, the Hub
// behind the SBC; old and new IPs of the current scenario, domains, private IPs, and the
// cluster's name, database password, version and ini files as `status` reports them now.
ipchange::IPChangeConfig simRecord();

// Runs one command on a server over a fresh connection as the cluster's user; the text says
// what went wrong.
Result<std::string> runOn(const std::string& server, const std::string& command);

// Every password of the cluster: the four SSH logins, the database's, and the stale one the
// MySQL log also holds.
std::vector<std::pair<std::string, std::string>> simPasswords();  // (what it is, password)
// For EXPECT_TRUE: success when `text` holds none of them; the failure names which.
::testing::AssertionResult holdsNoPassword(const std::string& what, const std::string& text);

// Runs `fn` in a forked child whose /etc/hosts is `hosts` and whose /etc/resolv.conf names only
// 127.0.0.1 (where nothing answers), each bind-mounted in the child's own mount namespace; the
// machine's files are never touched. Returns what `fn` returned.
std::string withIsolatedResolver(const std::string& hosts, const std::function<std::string()>& fn);

// The same isolation for a shell command line; returns its standard output and exit status.
CommandOutcome shellWithIsolatedResolver(const std::string& hosts, const std::string& command);

// Puts the CM in `layout` (nothing happens when it is already in it); empty on success, else why
// the switch failed.
std::string switchLayout(const std::string& layout);
// Puts back the layout the run started with, which later suites expect.
void restoreLayout();

// A suite whose tests run with the CM in one layout; the layout the run started with is put back
// when the suite ends.
struct ContainerLayout {
  static constexpr const char* kName = "container";
};
struct HostLayout {
  static constexpr const char* kName = "host";
};
using CmLayouts = ::testing::Types<ContainerLayout, HostLayout>;
class CmLayoutNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return T::kName;
  }
};

template <typename Layout>
class InLayout : public SimClusterTest {
 public:
  static void SetUpTestSuite() {
    SimClusterTest::SetUpTestSuite();
    failure_ = switchLayout(Layout::kName);
  }
  static void TearDownTestSuite() { restoreLayout(); }

 protected:
  void SetUp() override {
    SimClusterTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(failure_, "") << "switching the CM to the " << Layout::kName << " layout failed";
    auto now = readStatus();
    ASSERT_TRUE(now.has_value()) << now.error().text();
    ASSERT_EQ(now->cmLayout, Layout::kName);
    version_ = now->cmVersion;
  }
  static bool container() { return std::string(Layout::kName) == "container"; }

  static inline std::string failure_;
  std::string version_;
};

}  // namespace tesk::cluster
