// The simulated four-server cluster (tests/sim) as the cluster tests see it: one GoogleTest
// environment per binary brings it up when it is down, reads its `status`, gives every connection
// a fresh known-hosts file, and proves at the end that the machine's own /etc/profile and /home
// were never touched. Tests derive from SimClusterTest, whose suites start from a reset cluster.
// Everything here runs on the test thread; nothing is shared with other processes but the cluster.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "ssh/executor.h"
#include "ssh/server_config.h"

namespace tesk::cluster {

// One server of `cluster status`; JSON nulls become empty texts.
struct SimServer {
  std::string name;  // cm, sbc, proxy, hub
  std::string newPublicIP;
  std::string oldPublicIP;
  std::string privateIP;
  int sshPort = 0;
  std::string user;
  std::string password;
  std::string domain;
  std::string jumpHost;  // name of the server it is reached through
  std::string auth;      // how sshd lets the user in: password, kbdint or key
  std::string sudo;      // nopasswd, or password: sudo asks for the user's password
  std::string keyFile;   // the private key that the server's authorized_keys lets in
};

struct SimClusterInfo {
  bool up = false;
  std::string clusterName;
  std::string mysqlRootPassword;
  std::string cmLayout;  // container or host
  std::string cmVersion;
  std::string scenario;
  int watchdogIntervalSeconds = 0;
  int guardIntervalSeconds = 0;
  std::map<std::string, SimServer> servers;

  // Fails the calling test (and answers an empty record) for a name `status` did not list.
  const SimServer& server(const std::string& name) const;
};

// Parses the JSON that `cluster status` prints; the error names what was missing or malformed.
Result<SimClusterInfo> parseStatus(const std::string& json);

struct CommandOutcome {
  int exitCode = -1;
  std::string output;  // standard output, and standard error too when asked for
};

// Runs tests/sim/cluster with the given arguments, each passed as one word.
CommandOutcome runCluster(const std::vector<std::string>& args, bool withStderr = true);

// For ASSERT_TRUE: success when the cluster command exits 0, else its arguments, status and output.
::testing::AssertionResult clusterCommand(const std::vector<std::string>& args);

// Reads `status` afresh (the layout knob changes what it reports).
Result<SimClusterInfo> readStatus();

// The state found by the environment's SetUp; valid once the environment has set up.
const SimClusterInfo& sim();

// Takes the servers' login settings (auth, sudo, key file) afresh from `status` into sim(), after
// a test has reset servers with other settings (`reset --auth ... --sudo ...`) and again after it
// has put them back; the rest of sim() stays as the environment found it.
::testing::AssertionResult refreshLogins();

// CM, SBC or Proxy at its new public address, as the configuration form sends it; with its key
// file where the server lets in by key only.
ssh::ServerConfig directServer(const std::string& name);
// The Hub as the form builds it: kind "hub", no public address, its private address, and the SBC
// record at the SBC's new public address as jump host.
ssh::ServerConfig hubServer();
// directServer for cm/sbc/proxy, hubServer for hub.
ssh::ServerConfig serverConfig(const std::string& name);

// Runs one SQL statement on the CM (`cm`, an executor for it) through its client in the form the
// database steps send it: inside the "mysql" container, or through the client installed on the
// host; the password in the client's option file on standard input, never on a command line.
// Answers the client's output.
Result<std::string> runMysql(ssh::Executor& cm, bool container, const std::string& sql,
                             const std::string& password);

// An executor for the named server through the tool's own selection rule.
Result<std::unique_ptr<ssh::Executor>> connect(const std::string& name);

class SimClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::map<std::string, std::string> machineBefore_;
  std::string knownHostsDir_;
};

// Base fixture: each suite starts from `cluster reset`, so what one suite changed on the servers
// never leaks into the next. A failed reset fails every test of the suite instead of letting them
// run against a cluster in an unknown state.
class SimClusterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();

 protected:
  void SetUp() override;

 private:
  static inline std::string resetFailure_;
};

}  // namespace tesk::cluster
