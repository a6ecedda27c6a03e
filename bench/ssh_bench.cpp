// One remote command on a fresh connection (connect, authenticate, run "true", close), ours
// against the OpenSSH client doing the same against the same loopback sshd in the same run.
// Usage: ssh_bench [rounds]   (default 30; rounds alternate between the two clients)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "integration/support/sshd_fixture.h"
#include "ssh/client.h"

using Clock = std::chrono::steady_clock;
namespace t = tesk::testing;

namespace {

// Takes its own copy, so the sort leaves the caller's samples in measured order. An even count
// averages the middle two: {40, 10, 20, 14} sorts to {10, 14, 20, 40} and gives 17.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tesk-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("TESK_KNOWN_HOSTS", (dir + "/known_hosts").c_str(), 1);
  // sshpass reads the password from this file, which keeps it off the command line. Closing the
  // file flushes it before the first run.
  const std::string pwFile = dir + "/pw";
  if (FILE* f = std::fopen(pwFile.c_str(), "w")) {
    std::fputs(t::SshdServer::kPassword, f);
    std::fclose(f);
  }

  t::SshdServer server;
  server.Start();
  // accept-new records the host key without a prompt, -F /dev/null keeps the user's own ssh
  // settings out of the measurement, and BatchMode=no leaves the password prompt on, which sshpass
  // has to answer.
  const std::string openssh =
      "sshpass -f " + pwFile +
      " ssh -q -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" + dir +
      "/openssh_known_hosts -o PreferredAuthentications=password -o PubkeyAuthentication=no"
      " -o BatchMode=no -F /dev/null -p " +
      std::to_string(server.port()) + " " + t::SshdServer::kUser + "@" + server.host() + " true";

  // One warm-up each records the host key and fills the caches.
  auto ours = [&] {
    auto c = tesk::ssh::Client::NewClient(server.host(), server.port(), t::SshdServer::kUser,
                                          t::SshdServer::kPassword);
    // A failed run ends the program, since its time would not be that of a full login and command.
    if (!c) {
      std::fprintf(stderr, "ours failed: %s\n", c.error().text().c_str());
      std::exit(1);
    }
    auto r = (*c)->Execute("true");
    if (!r) {
      std::fprintf(stderr, "ours failed: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    (void)(*c)->Close();
  };
  // system() starts a shell, then sshpass, then ssh, so starting those processes is part of the
  // time measured here.
  auto theirs = [&] {
    if (std::system(openssh.c_str()) != 0) {
      std::fprintf(stderr, "OpenSSH client failed: %s\n", openssh.c_str());
      std::exit(1);
    }
  };
  ours();
  theirs();

  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    ours();
    // Ends our interval and starts theirs, so nothing falls between the two.
    auto t1 = Clock::now();
    theirs();
    auto t2 = Clock::now();
    a.push_back(Ms(t1 - t0));
    b.push_back(Ms(t2 - t1));
  }
  const double ma = Median(a), mb = Median(b);
  std::printf("rounds: %d (alternating), loopback sshd %s\n", rounds, server.address().c_str());
  std::printf("tesk (libssh):  median %.1f ms, min %.1f ms, max %.1f ms\n", ma,
              *std::min_element(a.begin(), a.end()), *std::max_element(a.begin(), a.end()));
  std::printf("OpenSSH client: median %.1f ms, min %.1f ms, max %.1f ms\n", mb,
              *std::min_element(b.begin(), b.end()), *std::max_element(b.begin(), b.end()));
  // Below 1.00 our client is the faster: medians of 45 and 60 ms print 0.75.
  std::printf("ratio tesk/OpenSSH: %.2f (target: at or below 1.00)\n", ma / mb);
  server.Stop();
  // With an error code, a failed clean-up does not throw after the results are printed.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
