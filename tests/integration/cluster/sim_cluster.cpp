/*
 * Drives the cluster script through a shell pipe, turns its JSON status into records, and builds
 * SSH settings and executors from them. The environment's SetUp fingerprints the machine, points
 * the SSH code at an empty known-hosts file, brings the cluster up if it is down, and only then
 * fills the shared state that sim() and the config builders read. Each suite then resets the
 * cluster, and a failed reset is remembered and reported by its tests. TearDown takes a second
 * fingerprint and compares it with the first.
 */
#include "integration/cluster/sim_cluster.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/rules.h"
#include "ipchange/masking.h"

namespace tesk::cluster {
namespace fs = std::filesystem;

namespace {

// Filled by the environment's SetUp; afterwards only refreshLogins alters it, in place, so
// references obtained from sim() see the new login settings.
SimClusterInfo gSim;
// Turns true as the last act of a successful SetUp. Any failed assertion there returns early and
// leaves it false, which SetUpTestSuite reports as a cluster that did not come up.
bool gReady = false;

const std::string& clusterScript() {
  static const std::string path = std::string(TESK_SOURCE_DIR) + "/tests/sim/cluster";
  return path;
}

// A missing key and a null both give "", but a value of another type throws, which parseStatus
// turns into a Parse error.
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

// FNV-1a: enough to notice any change of content, with no extra library.
std::string contentDigest(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "unreadable";
  std::uint64_t h = 1469598103934665603ULL;
  char buf[65536];
  // The last, partial read sets the fail bit yet still delivers bytes, hence the gcount test. A
  // 70000-byte file comes as 65536, then 4464 with the stream failed, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits of the hash
      // where char is signed.
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 1099511628211ULL;
    }
  }
  return fmt::format("{:016x}", h);
}

// Type, owner, mode, size, modification time and content digest of one path, without following
// a symbolic link (its target text stands in for the content).
std::string describe(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  // The octal mode carries the file type too: a regular file with permissions 644 shows as 100644,
  // a directory with 755 as 40755. Replacing one type by another therefore changes the text.
  std::string what = fmt::format("mode={:o} uid={} gid={} mtime={}.{:09}", st.st_mode, st.st_uid,
                                 st.st_gid, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode)) {
    what += fmt::format(" size={} content={}", st.st_size, contentDigest(p));
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    what += " target=" + fs::read_symlink(p, ec).string();
  }
  return what;
}

// The machine's own files that the simulation must never change: the servers' /etc/profile and
// /home are overlays whose lowest layer is the machine's root, so a write that escaped the
// overlay would land exactly here.
std::map<std::string, std::string> machineFingerprint() {
  std::map<std::string, std::string> m;
  m["/etc/profile"] = describe("/etc/profile");
  m["/home"] = describe("/home");
  std::error_code ec;
  // With an error code the walk does not throw: directories that deny access are skipped, and
  // another error ends the loop with the entries gathered so far.
  for (auto it = fs::recursive_directory_iterator(
           "/home", fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    m[it->path().string()] = describe(it->path());
  }
  return m;
}

}  // namespace

const SimServer& SimClusterInfo::server(const std::string& name) const {
  // A static record gives the returned reference something to point at, so the test can carry on
  // after the recorded failure.
  static const SimServer none;
  auto it = servers.find(name);
  if (it == servers.end()) {
    ADD_FAILURE() << "the cluster status lists no server named " << name;
    return none;
  }
  return it->second;
}

Result<SimClusterInfo> parseStatus(const std::string& json) {
  try {
    auto j = nlohmann::json::parse(json);
    SimClusterInfo s;
    // `at` throws when the key is absent, so "up" and "servers" are required, while the texts and
    // numbers fall back to "" and 0 when left out.
    s.up = j.at("up").get<bool>();
    s.clusterName = text(j, "clusterName");
    s.mysqlRootPassword = text(j, "mysqlRootPassword");
    s.cmLayout = text(j, "cmLayout");
    s.cmVersion = text(j, "cmVersion");
    s.scenario = text(j, "scenario");
    s.watchdogIntervalSeconds = j.value("watchdogIntervalSeconds", 0);
    s.guardIntervalSeconds = j.value("guardIntervalSeconds", 0);
    for (const auto& [name, v] : j.at("servers").items()) {
      SimServer srv;
      srv.name = name;
      srv.newPublicIP = text(v, "newPublicIP");
      srv.oldPublicIP = text(v, "oldPublicIP");
      srv.privateIP = text(v, "privateIP");
      srv.sshPort = v.value("sshPort", 0);
      srv.user = text(v, "user");
      srv.password = text(v, "password");
      srv.domain = text(v, "domain");
      srv.jumpHost = text(v, "jumpHost");
      srv.auth = text(v, "auth");
      srv.sudo = text(v, "sudo");
      srv.keyFile = text(v, "keyFile");
      s.servers[name] = srv;
    }
    // The tests look these four up by name, so a status without one of them is refused here rather
    // than failing later at each lookup.
    for (const char* name : {"cm", "sbc", "proxy", "hub"}) {
      if (!s.servers.contains(name))
        return fail(fmt::format("status lists no server {}", name), ErrorKind::Parse);
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("cannot read the cluster status: {}", e.what()), ErrorKind::Parse);
  }
}

CommandOutcome runCluster(const std::vector<std::string>& args, bool withStderr) {
  std::string cmd = shellQuote(clusterScript());
  for (const auto& a : args) cmd += " " + shellQuote(a);
  // Callers that parse the output drop standard error, since a stray message mixed into the JSON
  // would break the parse.
  cmd += withStderr ? " 2>&1" : " 2>/dev/null";
  CommandOutcome out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    // The exit code stays at -1 here, which no finished command can yield.
    out.output = "cannot start " + cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.output.append(buf, n);
  int status = ::pclose(p);
  // Follows the shell's convention for a command killed by a signal: signal 9 gives 128 + 9 = 137.
  out.exitCode =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return out;
}

::testing::AssertionResult clusterCommand(const std::vector<std::string>& args) {
  auto r = runCluster(args);
  if (r.exitCode == 0) return ::testing::AssertionSuccess();
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  return ::testing::AssertionFailure() << "cluster " << joined << " exited " << r.exitCode << ":\n"
                                       << r.output;
}

Result<SimClusterInfo> readStatus() {
  auto r = runCluster({"status"}, false);
  auto s = parseStatus(r.output);
  if (!s) return s;
  // The script exits 0 for a running cluster and 1 for a stopped one, so both are good answers.
  // Exit 1 with up=true, or 0 with up=false, contradicts itself and is an error.
  if (r.exitCode != (s->up ? 0 : 1)) {
    return fail(fmt::format("cluster status exited {} with up={}", r.exitCode, s->up));
  }
  return s;
}

const SimClusterInfo& sim() { return gSim; }

ssh::ServerConfig directServer(const std::string& name) {
  const SimServer& s = gSim.server(name);
  ssh::ServerConfig c;
  c.type = name;
  c.publicIP = s.newPublicIP;
  c.sshPort = s.sshPort;
  c.sshUser = s.user;
  c.sshPassword = s.password;
  c.domain = s.domain;
  if (s.auth == "key") c.sshKeyFile = s.keyFile;
  return c;
}

::testing::AssertionResult refreshLogins() {
  auto now = readStatus();
  if (!now) return ::testing::AssertionFailure() << now.error().text();
  // Only servers already known are updated, and only these three fields, so addresses and
  // passwords stay as first read.
  for (auto& [name, server] : gSim.servers) {
    const SimServer& fresh = now->server(name);
    server.auth = fresh.auth;
    server.sudo = fresh.sudo;
    server.keyFile = fresh.keyFile;
  }
  return ::testing::AssertionSuccess();
}

ssh::ServerConfig hubServer() {
  const SimServer& hub = gSim.server("hub");
  ssh::ServerConfig c;
  c.type = "hub";
  c.sshPort = hub.sshPort;
  c.sshUser = hub.user;
  c.sshPassword = hub.password;
  c.privateIP = hub.privateIP;
  // The status names the jump host, and its full config is built by directServer, so the jump
  // login follows that server's own auth setting.
  c.jumpHost = std::make_shared<ssh::ServerConfig>(directServer(hub.jumpHost));
  return c;
}

ssh::ServerConfig serverConfig(const std::string& name) {
  return name == "hub" ? hubServer() : directServer(name);
}

Result<std::string> runMysql(ssh::Executor& cm, bool container, const std::string& sql,
                             const std::string& password) {
  const std::string command =
      container ? fmt::format(
                      "sudo docker exec -i mysql mysql --defaults-extra-file=/dev/stdin "
                      "-u root -e \"{}\"",
                      sql)
                : fmt::format(
                      "sudo /vldata/server/cmenv/mysql/bin/mysql "
                      "--defaults-extra-file=/dev/stdin -u root -e \"{}\"",
                      sql);
  return cm.ExecuteWith(command,
                        ssh::CommandOptions::WithInput(ipchange::mysqlOptionFile(password)));
}

Result<std::unique_ptr<ssh::Executor>> connect(const std::string& name) {
  return ssh::NewExecutor(serverConfig(name));
}

void SimClusterEnvironment::SetUp() {
  // Taken before the first cluster command, so that changes made by `up` itself are caught as
  // well.
  machineBefore_ = machineFingerprint();

  // Host keys are made anew by every `up`; a known-hosts file from an earlier run would refuse
  // them.
  char dir[] = "/tmp/tesk-cluster-tests-XXXXXX";
  // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
  // literal.
  ASSERT_NE(::mkdtemp(dir), nullptr) << "cannot make a temporary directory";
  knownHostsDir_ = dir;
  const std::string knownHosts = knownHostsDir_ + "/known_hosts";
  std::ofstream(knownHosts).close();
  ASSERT_EQ(::setenv("TESK_KNOWN_HOSTS", knownHosts.c_str(), 1), 0);

  auto first = runCluster({"status"}, false);
  // Exit 1 means the cluster is down and has to be started; 0 means it is reused as it stands, and
  // any other code is a failure of the script.
  if (first.exitCode == 1) {
    ASSERT_TRUE(clusterCommand({"up"}));
  } else {
    ASSERT_EQ(first.exitCode, 0) << "cluster status failed:\n" << first.output;
  }
  auto s = readStatus();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_TRUE(s->up) << "the cluster is still down after `cluster up`";
  gSim = *s;
  gReady = true;
}

void SimClusterEnvironment::TearDown() {
  // The cluster stays up: the script that started the run takes it down.
  auto after = machineFingerprint();
  // Two passes are needed: this one finds paths that vanished or changed, the next one finds paths
  // that are new.
  for (const auto& [path, before] : machineBefore_) {
    auto it = after.find(path);
    if (it == after.end()) {
      ADD_FAILURE() << "the machine's " << path << " disappeared during the run";
    } else if (it->second != before) {
      ADD_FAILURE() << "the machine's " << path << " changed during the run:\n  before: " << before
                    << "\n  after:  " << it->second;
    }
  }
  for (const auto& [path, now] : after) {
    if (!machineBefore_.contains(path))
      ADD_FAILURE() << "the machine gained " << path << " (" << now << ")";
  }
  if (!knownHostsDir_.empty()) {
    std::error_code ec;
    fs::remove_all(knownHostsDir_, ec);
  }
}

void SimClusterTest::SetUpTestSuite() {
  // The text is shared by all suites in the binary, so a failure left from an earlier suite would
  // otherwise fail this one too. A fixture that declares its own SetUpTestSuite hides this one and
  // must call it to get the reset.
  resetFailure_.clear();
  if (!gReady) {
    resetFailure_ = "the simulated cluster did not come up";
    return;
  }
  if (auto r = clusterCommand({"reset"}); !r) resetFailure_ = r.message();
}

void SimClusterTest::SetUp() {
  if (!resetFailure_.empty()) GTEST_FAIL() << "suite set-up failed: " << resetFailure_;
}

// One environment per binary; gtest owns it.
[[maybe_unused]] static ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SimClusterEnvironment);

}  // namespace tesk::cluster
