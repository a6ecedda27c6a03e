// The all-server pre-check against the slowest one-server pre-check, on the simulated cluster, in
// the same run: RunPreCheckAll runs the servers side by side and then reads their clocks, so its
// time should stay close to that of the slowest server alone.
// Usage (the cluster is shared):  flock /tmp/tesk-sim.lock build/precheck_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "precheck/multi_server.h"
#include "ssh/executor_pool.h"

using Clock = std::chrono::steady_clock;
using tesk::ssh::ServerConfig;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string text(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// The four servers as the configuration form sends them, from `cluster status`.
tesk::precheck::ServerMap clusterServers() {
  const std::string cmd = std::string(TESK_SOURCE_DIR) + "/tests/sim/cluster status 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.value("up", false)) {
    std::fprintf(stderr, "the simulated cluster is not up (tests/sim/cluster up)\n");
    std::exit(1);
  }
  tesk::precheck::ServerMap m;
  for (const char* name : {"cm", "sbc", "proxy"}) {
    const auto& s = j["servers"][name];
    ServerConfig c;
    c.type = name;
    c.publicIP = text(s, "newPublicIP");
    c.sshPort = s.value("sshPort", 0);
    c.sshUser = text(s, "user");
    c.sshPassword = text(s, "password");
    m[name] = c;
  }
  const auto& h = j["servers"]["hub"];
  ServerConfig hub;
  hub.type = "hub";
  hub.privateIP = text(h, "privateIP");
  hub.sshPort = h.value("sshPort", 0);
  hub.sshUser = text(h, "user");
  hub.sshPassword = text(h, "password");
  hub.jumpHost = std::make_shared<ServerConfig>(m[text(h, "jumpHost")]);
  m["hub"] = hub;
  return m;
}

// Busy and total jiffies of all cores since boot, from /proc/stat: the simulated servers run on
// this machine, so how busy its cores were tells whether running the servers side by side was
// limited by the machine rather than by the tool.
struct CpuSample {
  unsigned long long busy = 0, total = 0;
};
CpuSample cpuNow() {
  CpuSample s;
  if (FILE* f = std::fopen("/proc/stat", "r")) {
    unsigned long long v[8] = {};
    if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5], &v[6], &v[7]) == 8) {
      for (auto x : v) s.total += x;
      s.busy = s.total - v[3] - v[4];  // all but idle and iowait
    }
    std::fclose(f);
  }
  return s;
}
double busyPercent(const CpuSample& a, const CpuSample& b) {
  return b.total > a.total ? 100.0 * double(b.busy - a.busy) / double(b.total - a.total) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char tmpl[] = "/tmp/tesk-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("TESK_KNOWN_HOSTS", (dir + "/known_hosts").c_str(), 1);
  const auto servers = clusterServers();
  // Connections are kept and reused as the program keeps them; every timed run starts with none
  // kept, so each pays for its logins.
  tesk::ssh::setConnectionReuse(true);

  // Warm-up: records the host keys.
  if (!tesk::precheck::RunPreCheckAll(servers).success) {
    std::fprintf(stderr, "warm-up pre-check did not pass; is the cluster in its default state?\n");
    return 1;
  }

  std::vector<double> all, slowest, allCpu, singleCpu, clockOnly;
  std::map<std::string, std::vector<double>> single;
  for (int r = 0; r < rounds; ++r) {
    auto runAll = [&] {
      tesk::ssh::closeAllConnections();
      auto c0 = cpuNow();
      auto t0 = Clock::now();
      auto res = tesk::precheck::RunPreCheckAll(servers);
      all.push_back(Ms(Clock::now() - t0));
      allCpu.push_back(busyPercent(c0, cpuNow()));
      auto t1 = Clock::now();
      (void)tesk::precheck::checkTimeSync(servers);
      clockOnly.push_back(Ms(Clock::now() - t1));
      if (!res.success) std::fprintf(stderr, "round %d: RunPreCheckAll failed\n", r);
    };
    auto runSingles = [&] {
      double worst = 0;
      auto c0 = cpuNow();
      for (const auto& [label, s] : servers) {
        tesk::ssh::closeAllConnections();
        auto t0 = Clock::now();
        auto res = tesk::precheck::RunPreCheck(s);
        double ms = Ms(Clock::now() - t0);
        if (!res) std::fprintf(stderr, "round %d: %s failed\n", r, label.c_str());
        single[label].push_back(ms);
        worst = std::max(worst, ms);
      }
      slowest.push_back(worst);
      singleCpu.push_back(busyPercent(c0, cpuNow()));
    };
    // Alternate which comes first, so neither profits from the other's warm caches.
    if (r % 2 == 0) {
      runAll();
      runSingles();
    } else {
      runSingles();
      runAll();
    }
  }

  for (const auto& [label, v] : single) {
    std::printf("RunPreCheck %-6s median %7.1f ms\n", label.c_str(), Median(v));
  }
  auto [aLo, aHi] = std::minmax_element(all.begin(), all.end());
  auto [sLo, sHi] = std::minmax_element(slowest.begin(), slowest.end());
  const double a = Median(all), s = Median(slowest);
  std::printf("rounds %d\n", rounds);
  std::printf("RunPreCheckAll (4 servers + clock check) median %7.1f ms (%.1f-%.1f)\n", a, *aLo,
              *aHi);
  std::printf("slowest single RunPreCheck           median %7.1f ms (%.1f-%.1f)\n", s, *sLo, *sHi);
  std::printf("clock check alone, connections kept    median %7.1f ms\n", Median(clockOnly));
  std::printf(
      "machine CPU busy: during RunPreCheckAll %.0f%%, during the single runs %.0f%% "
      "(%ld cores)\n",
      Median(allCpu), Median(singleCpu), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("ratio all/slowest %.2f (target <= 1.15)\n", a / s);
  tesk::ssh::closeAllConnections();
  std::filesystem::remove_all(dir);
  return 0;
}
