#include "integration/cluster/change_support.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/cluster/sim_cluster.h"

namespace tesk::cluster {

ipchange::IPChangeConfig changeRecord() {
  ipchange::IPChangeConfig c;
  auto status = readStatus();
  EXPECT_TRUE(status.has_value()) << status.error().text();
  if (!status) return c;
  const auto json = nlohmann::json::parse(runCluster({"status"}, false).output);
  c.cmServer = directServer("cm");
  c.sbcServer = directServer("sbc");
  c.proxyServer = directServer("proxy");
  c.hubServer = hubServer();
  const auto& s = status->servers;
  c.oldIPs = {s.at("cm").oldPublicIP, s.at("sbc").oldPublicIP, s.at("proxy").oldPublicIP};
  c.newIPs = {s.at("cm").newPublicIP, s.at("sbc").newPublicIP, s.at("proxy").newPublicIP};
  c.domains = {s.at("cm").domain, s.at("sbc").domain, s.at("proxy").domain};
  c.internalIPs = {s.at("cm").privateIP, s.at("sbc").privateIP, s.at("proxy").privateIP,
                   s.at("hub").privateIP};
  c.clusterName = status->clusterName;
  c.mysqlPassword = status->mysqlRootPassword;
  c.cmVersion = status->cmVersion;
  c.clusterSBCFile = json.value("sbcIniFile", "");
  c.clusterProxyFile = json.value("proxyIniFile", "");
  return c;
}

std::string readServerFile(const std::string& server, const std::string& path) {
  auto exec = connect(server);
  if (!exec) {
    ADD_FAILURE() << "cannot reach " << server << ": " << exec.error().text();
    return {};
  }
  auto out = (*exec)->Execute("sudo cat " + path);
  (void)(*exec)->Close();
  if (!out) {
    ADD_FAILURE() << "cannot read " << path << " on " << server << ": " << out.error().text();
    return {};
  }
  return *out;
}

std::string wholeAddressRewrite(std::string text,
                                const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto inRun = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  for (const auto& [from, to] : pairs) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      if (!inRun(text[i])) {
        out += text[i++];
        continue;
      }
      size_t j = i;
      while (j < text.size() && inRun(text[j])) ++j;
      std::string run = text.substr(i, j - i);
      size_t core = run.find_last_not_of('.');
      core = core == std::string::npos ? 0 : core + 1;
      if (run.substr(0, core) == from) run = to + run.substr(core);
      out += run;
      i = j;
    }
    text = std::move(out);
  }
  return text;
}

std::vector<ChangedFile> changedFiles(const ipchange::IPChangeConfig& c,
                                      const std::string& decoyIni) {
  const std::pair cm{c.oldIPs.cm, c.newIPs.cm};
  const std::pair sbc{c.oldIPs.sbc, c.newIPs.sbc};
  const std::pair proxy{c.oldIPs.proxy, c.newIPs.proxy};
  const std::string dir = "/home/clusters/" + c.clusterName + "/";
  return {
      {"cm", "/home/env/config.ini", {cm}},
      {"cm", "/etc/profile", {cm}},
      {"cm", "/vldata/server/cmenv/nginx/conf/vhosts/dm.conf", {cm}},
      {"cm", "/vldata/server/cmenv/rocketmq/conf/broker.conf", {cm}},
      {"cm", dir + c.clusterSBCFile, {sbc}},
      {"cm", dir + c.clusterProxyFile, {proxy, sbc}},
      {"cm", dir + decoyIni, {}},
      {"sbc", "/home/env/config.ini", {sbc}},
      {"proxy", "/home/env/config.ini", {proxy, sbc}},
      {"hub", "/home/env/config.ini", {}},
  };
}

std::string field(const std::string& listing, int row, const std::string& column) {
  std::istringstream in(listing);
  std::string line;
  int current = 0;
  while (std::getline(in, line)) {
    if (line.find(". row ***") != std::string::npos) {
      ++current;
      continue;
    }
    if (current != row) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(' ');
    if (line.substr(start, colon - start) == column) return line.substr(colon + 2);
  }
  return {};
}

}  // namespace tesk::cluster

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace tesk::cluster {

CliOutcome runCli(const std::vector<std::string>& args, const std::string& input,
                  const std::string& tmpdir, int timeoutSeconds,
                  const std::vector<std::string>& prefix) {
  namespace fs = std::filesystem;
  static int serial = 0;
  const fs::path base = fs::path(tmpdir) / ("cli-" + std::to_string(serial++));
  std::ofstream(base.string() + ".in", std::ios::binary) << input;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, (base.string() + ".in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, (base.string() + ".out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, (base.string() + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env = {"TMPDIR=" + tmpdir};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
  }
  std::vector<std::string> argvText = prefix;
  argvText.push_back((fs::read_symlink("/proc/self/exe").parent_path() / "tesk-ipchange").string());
  argvText.push_back("call");
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  CliOutcome r;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return r;
  }
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << args.front() << " did not finish within " << timeoutSeconds << " s";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  r.out = slurp(base.string() + ".out");
  r.err = slurp(base.string() + ".err");
  for (const char* ext : {".in", ".out", ".err"}) fs::remove(base.string() + ext);
  return r;
}

}  // namespace tesk::cluster
