#include "integration/cluster/workflow_support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/rules.h"
#include "support/files.h"

namespace tesk::cluster {
namespace fs = std::filesystem;

std::string simHostsText() {
  const std::string path = statusJson().value("hostsFile", "");
  if (path.empty() || !fs::is_regular_file(path)) {
    ADD_FAILURE() << "the cluster's hosts file is missing: " << path;
    return "";
  }
  return testing::slurp(path);
}

nlohmann::json statusJson() {
  auto r = runCluster({"status"}, false);
  try {
    return nlohmann::json::parse(r.output);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot read the cluster status: " << e.what() << "\n" << r.output;
    // An empty object rather than null, because value() throws on null; callers then get their
    // defaults and the recorded failure stands.
    return nlohmann::json::object();
  }
}

ipchange::IPChangeConfig simRecord() {
  ipchange::IPChangeConfig c;
  c.cmServer = serverConfig("cm");
  c.sbcServer = serverConfig("sbc");
  c.proxyServer = serverConfig("proxy");
  c.hubServer = serverConfig("hub");
  // Read afresh rather than from sim(): a suite may have switched the scenario since the
  // environment set up, and with it the old addresses.
  const auto st = statusJson();
  // The typed fields and the two ini file names come from this one reading, so they describe the
  // same moment.
  auto status = parseStatus(st.dump());
  EXPECT_TRUE(status.has_value()) << status.error().text();
  // EXPECT does not leave the function, so this return keeps the code below from using a status
  // that is not there. The caller gets a record with only the servers filled in.
  if (!status) return c;
  const auto& s = status->servers;
  // Filled by position: cm, sbc, proxy, and for the private addresses the hub as a fourth.
  c.oldIPs = {s.at("cm").oldPublicIP, s.at("sbc").oldPublicIP, s.at("proxy").oldPublicIP};
  c.newIPs = {s.at("cm").newPublicIP, s.at("sbc").newPublicIP, s.at("proxy").newPublicIP};
  c.domains = {s.at("cm").domain, s.at("sbc").domain, s.at("proxy").domain};
  c.internalIPs = {s.at("cm").privateIP, s.at("sbc").privateIP, s.at("proxy").privateIP,
                   s.at("hub").privateIP};
  c.clusterName = status->clusterName;
  c.mysqlPassword = status->mysqlRootPassword;
  c.cmVersion = status->cmVersion;
  c.clusterSBCFile = st.value("sbcIniFile", "");
  c.clusterProxyFile = st.value("proxyIniFile", "");
  return c;
}

std::vector<std::pair<std::string, std::string>> simPasswords() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* s : {"cm", "sbc", "proxy", "hub"})
    out.emplace_back(fmt::format("the SSH password of {}", s), sim().server(s).password);
  out.emplace_back("the database password", sim().mysqlRootPassword);
  out.emplace_back("the stale password of the MySQL log", "Tmp0rary#1");
  return out;
}

::testing::AssertionResult holdsNoPassword(const std::string& what, const std::string& text) {
  for (const auto& [label, p] : simPasswords()) {
    // An empty string is found in every text and would fail every scan.
    if (p.empty()) continue;
    // The quoted form splits the database password at its quote; its tail would still show.
    std::vector<std::string> probes{p};
    // For ab'cd the extra probe is cd. A quote in last place leaves no tail and adds no probe,
    // since an empty one would match everything.
    if (auto q = p.find('\''); q != std::string::npos && q + 1 < p.size())
      probes.push_back(p.substr(q + 1));
    for (const auto& probe : probes) {
      // The message carries the label and not the password, so a failing scan does not leak it
      // into the test output.
      if (text.find(probe) != std::string::npos)
        return ::testing::AssertionFailure() << what << " holds " << label;
    }
  }
  return ::testing::AssertionSuccess();
}

namespace {

// Owns the temporary directory with the two files to mount. The callers keep it alive until the
// child has ended, and its destructor then removes the directory.
struct IsolationFiles {
  fs::path dir;
  explicit IsolationFiles(const std::string& hosts) {
    char tmpl[] = "/tmp/tesk-dns-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // One attempt of one second makes a lookup that the hosts file does not answer fail quickly.
    // The unnamed stream is destroyed at the end of the statement, so the file is complete before
    // it is mounted.
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    std::ofstream(dir / "hosts") << hosts;
  }
  ~IsolationFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The order matters: first an own mount namespace, then every mount in it made private, and only
// then the two binds. Without the private step the binds could propagate back to the machine's own
// namespace. The first failure skips the rest.
bool isolate(const fs::path& dir) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) ==
             0 &&
         ::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

std::string withIsolatedResolver(const std::string& hosts, const std::function<std::string()>& fn) {
  IsolationFiles files(hosts);
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // `fn` does not run when the isolation failed, so no lookup goes to the machine's real
    // resolver; the marker text comes back in place of a result.
    std::string out = isolate(files.dir) ? fn() : "<isolation failed>";
    size_t done = 0;
    while (done < out.size()) {
      // A write to a pipe may take only part of the text, so the loop goes on from what was taken.
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      // The child leaves through _exit, which runs no destructors or exit handlers: it neither
      // deletes the files its parent owns nor carries on with the test program.
      if (n <= 0) ::_exit(2);
      done += size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads to end of file before waiting. The end comes only because the parent has closed its own
  // write end, and a child with more output than the pipe holds would block for good if the parent
  // waited first.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

CommandOutcome shellWithIsolatedResolver(const std::string& hosts, const std::string& command) {
  IsolationFiles files(hosts);
  // Quoted twice: each path for the inner script, then the whole script as the one argument of `sh
  // -c`. `command` goes in as it is, being a shell line already, so its caller quotes its parts.
  const std::string line = fmt::format(
      "unshare --mount --propagation private -- sh -c {}",
      shellQuote(fmt::format("mount --bind {} /etc/resolv.conf && mount --bind {} /etc/hosts && {}",
                             shellQuote((files.dir / "resolv.conf").string()),
                             shellQuote((files.dir / "hosts").string()), command)));
  CommandOutcome out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.output.append(buf, n);
  int status = ::pclose(p);
  // Exit status 3 comes back as 3; a shell ended by a signal has no exit status and gets 128, so
  // it does not pass for success.
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return out;
}

std::string switchLayout(const std::string& layout) {
  auto now = readStatus();
  if (!now) return now.error().text();
  if (now->cmLayout == layout) return {};
  auto r = clusterCommand({"layout", layout});
  return r ? std::string() : r.message();
}

void restoreLayout() {
  auto now = readStatus();
  // readStatus() tells the layout the CM is in now, sim() the one to go back to; the switch is
  // skipped when they agree.
  if (now && now->cmLayout != sim().cmLayout) {
    EXPECT_TRUE(clusterCommand({"layout", sim().cmLayout}));
  }
}

Result<std::string> runOn(const std::string& server, const std::string& command) {
  auto e = connect(server);
  if (!e) return fail(e.error());
  // The outcome is kept before closing, so the caller sees the command's own result and a failure
  // to close cannot replace it.
  auto out = (*e)->Execute(command);
  (void)(*e)->Close();
  return out;
}

}  // namespace tesk::cluster
