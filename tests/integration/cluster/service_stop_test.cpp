// Stopping a service with the server's own script, as the tool's stop phase does: the service
// leaves `ps -ef` and `netstat -ntlp` of that server only, and stays gone once the watchdog that
// would restart it has been switched off first.
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/cluster/sim_cluster.h"

namespace tesk::cluster {
namespace {

// `marker` picks the service's line out of `ps -ef` (two java services share the CM).
struct Service {
  const char* server;
  const char* marker;
  const char* program;
  std::vector<int> ports;
};

struct StopCase {
  Service target;
  const char* disableRestarts;  // how the tool keeps the service from coming back
  const char* stop;
  Service witness;  // must stay up: the stop reaches no other server or service
};

bool psShows(const std::string& ps, const std::string& marker) {
  std::istringstream in(ps);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(marker) != std::string::npos) return true;
  }
  return false;
}

// A LISTEN line of `netstat -ntlp` for the port, owned by the program.
bool listens(const std::string& netstat, int port, const std::string& program) {
  std::istringstream in(netstat);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string proto, recvQ, sendQ, local, foreign, state, owner;
    if (!(f >> proto >> recvQ >> sendQ >> local >> foreign >> state >> owner)) continue;
    if (proto != "tcp" || state != "LISTEN") continue;
    if (!local.ends_with(":" + std::to_string(port))) continue;
    auto slash = owner.find('/');
    if (slash != std::string::npos && owner.substr(slash + 1) == program) return true;
  }
  return false;
}

class ServiceStop : public SimClusterTest {
 protected:
  // One connection per server for the whole test; null (and a recorded failure) when unreachable.
  ssh::Executor* on(const std::string& server) {
    auto& e = executors_[server];
    if (!e) {
      auto made = connect(server);
      if (!made) {
        ADD_FAILURE() << "cannot reach " << server << ": " << made.error().text();
        return nullptr;
      }
      e = std::move(*made);
    }
    return e.get();
  }

  Result<std::string> run(const std::string& server, const std::string& command) {
    ssh::Executor* e = on(server);
    if (!e) return fail("no connection to " + server);
    return e->Execute(command);
  }

  // Whether the service shows in `ps -ef` and, for each of its ports, in `sudo netstat -ntlp`;
  // the text says what was seen.
  ::testing::AssertionResult up(const Service& s, bool expectUp) {
    auto ps = run(s.server, "ps -ef");
    auto ns = run(s.server, "sudo netstat -ntlp");
    if (!ps || !ns) {
      return ::testing::AssertionFailure() << (ps ? ns.error().text() : ps.error().text());
    }
    bool ok = psShows(*ps, s.marker) == expectUp;
    for (int port : s.ports) ok = ok && listens(*ns, port, s.program) == expectUp;
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << s.marker << " on " << s.server << " should be " << (expectUp ? "up" : "gone") << ":\n"
           << *ps << *ns;
  }

  std::map<std::string, std::unique_ptr<ssh::Executor>> executors_;
};

TEST_F(ServiceStop, StoppedServiceLeavesOnlyItsServerAndStaysGone) {
  const Service sbcJava{"sbc", "java -Ddm.cluster", "java", {9008}};
  const Service proxyJava{"proxy", "java -Ddm.cluster", "java", {9008}};
  const Service hubJava{"hub", "java -Ddm.cluster", "java", {9008}};
  const Service sbcOpensips{"sbc", "opensips", "opensips", {5060, 5061}};
  const Service proxyOpensips{"proxy", "opensips", "opensips", {5060, 5061}};
  const Service dmServer{"cm", "java -Ddm.server", "java", {9004, 9005}};
  const Service rocketmq{"cm", "java -Drocketmq.namesrv", "java", {9876}};
  const char* watchdogOff = "sudo watchdog.sh disable 2>&1 || true";
  const StopCase cases[] = {
      {sbcJava, watchdogOff, "sudo /home/env/java/stop_java.sh 2>&1 || true", proxyJava},
      {proxyOpensips, watchdogOff, "sudo /etc/init.d/clusterservice stop 2>&1 || true",
       sbcOpensips},
      {hubJava, watchdogOff, "sudo /home/env/java/stop_java.sh 2>&1 || true", proxyJava},
      // The CM's guard is stopped by moving its script aside; the other java on the CM stays.
      {dmServer,
       "sudo mv /vldata/server/cmenv/guard/services_guard.sh "
       "/vldata/server/cmenv/guard/services_guard.sh.bak 2>&1 || true",
       "sudo /etc/init.d/dm_server stop", rocketmq},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target.server) + " " + c.target.marker);
    ASSERT_TRUE(up(c.target, true));
    auto off = run(c.target.server, c.disableRestarts);
    ASSERT_TRUE(off.has_value()) << off.error().text();
    auto stop = run(c.target.server, c.stop);
    ASSERT_TRUE(stop.has_value()) << stop.error().text();
    EXPECT_TRUE(up(c.target, false));
    EXPECT_TRUE(up(c.witness, true));
  }
  // Longer than one watchdog round: a watchdog still at work would have restarted them.
  std::this_thread::sleep_for(std::chrono::seconds(sim().watchdogIntervalSeconds + 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("after a watchdog round: ") + c.target.server + " " + c.target.marker);
    EXPECT_TRUE(up(c.target, false));
  }
}

TEST_F(ServiceStop, WatchdogLeftOnRestartsTheService) {
  // Why the tool switches the watchdog off first: otherwise the stop does not last.
  const Service sbcJava{"sbc", "java -Ddm.cluster", "java", {9008}};
  // enable runs one round at once, so the service is up whatever ran before.
  auto enabled = run("sbc", "sudo watchdog.sh enable 2>&1");
  ASSERT_TRUE(enabled.has_value()) << enabled.error().text();
  ASSERT_TRUE(up(sbcJava, true));
  auto stop = run("sbc", "sudo /home/env/java/stop_java.sh 2>&1");
  ASSERT_TRUE(stop.has_value()) << stop.error().text();
  EXPECT_TRUE(up(sbcJava, false));
  std::this_thread::sleep_for(std::chrono::seconds(sim().watchdogIntervalSeconds + 2));
  EXPECT_TRUE(up(sbcJava, true));
}

}  // namespace
}  // namespace tesk::cluster
