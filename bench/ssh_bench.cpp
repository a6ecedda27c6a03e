// One remote command on a fresh connection (connect, authenticate, run "true", close), ours
// against the OpenSSH client doing the same against the same loopback sshd in the same run.
// Then one command on a kept connection, as a step of the change sends it (the connection taken
// from the pool after it sat idle, the command, the connection let go), through a delay line on
// loopback that holds every byte for half the round trip each way: its time in round trips.
// Usage: ssh_bench [rounds] [RTT_MS...]   (default 30 rounds, round trips of 80 and 200 ms;
// rounds alternate between the two clients)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "integration/support/sshd_fixture.h"
#include "ssh/client.h"
#include "ssh/executor_pool.h"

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

// A TCP relay on loopback that lets each chunk go on half a round trip after it arrived, in
// order, in both directions: a long route without a kernel queueing discipline. One connection
// at a time is all the benchmark needs; it runs until the process ends.
class DelayLine {
 public:
  DelayLine(int targetPort, std::chrono::milliseconds rtt) : target_(targetPort), half_(rtt / 2) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 8) != 0) {
      std::perror("delay line");
      std::exit(1);
    }
    socklen_t n = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    std::thread([this] { accept(); }).detach();
  }
  int port() const { return port_; }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  struct Way {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Chunk> q;
    bool ended = false;
  };
  void accept() {
    while (true) {
      const int from = ::accept(listener_, nullptr, nullptr);
      if (from < 0) return;
      const int to = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(target_));
      ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      if (::connect(to, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(from);
        ::close(to);
        continue;
      }
      for (int fd : {from, to}) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      relay(from, to);
      relay(to, from);
    }
  }
  void relay(int in, int out) {
    auto way = std::make_shared<Way>();
    std::thread([this, in, way] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(in, buf, sizeof buf)) > 0) {
        std::lock_guard lock(way->mu);
        way->q.push_back({Clock::now() + half_, std::string(buf, static_cast<size_t>(n))});
        way->cv.notify_one();
      }
      std::lock_guard lock(way->mu);
      way->ended = true;
      way->cv.notify_one();
    }).detach();
    std::thread([in, out, way] {
      std::unique_lock lock(way->mu);
      while (true) {
        way->cv.wait(lock, [&] { return way->ended || !way->q.empty(); });
        if (way->q.empty()) break;
        Chunk c = std::move(way->q.front());
        way->q.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(c.due);
        for (size_t at = 0; at < c.bytes.size();) {
          const ssize_t w = ::write(out, c.bytes.data() + at, c.bytes.size() - at);
          if (w <= 0) break;
          at += static_cast<size_t>(w);
        }
        lock.lock();
      }
      ::shutdown(out, SHUT_WR);
      (void)in;
    }).detach();
  }
  int target_;
  std::chrono::milliseconds half_;
  int listener_ = -1;
  int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  char tmpl[] = "/tmp/tesk-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("TESK_KNOWN_HOSTS", (dir + "/known_hosts").c_str(), 1);
  const std::string pwFile = dir + "/pw";
  if (FILE* f = std::fopen(pwFile.c_str(), "w")) {
    std::fputs(t::SshdServer::kPassword, f);
    std::fclose(f);
  }

  t::SshdServer server;
  server.Start();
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
  std::printf("ratio tesk/OpenSSH: %.2f (target: at or below 1.00)\n", ma / mb);

  std::vector<int> rtts;
  for (int i = 2; i < argc; ++i) rtts.push_back(std::atoi(argv[i]));
  if (rtts.empty()) rtts = {80, 200};
  tesk::ssh::setConnectionReuse(true);
  for (const int rtt : rtts) {
    DelayLine line(server.port(), std::chrono::milliseconds(rtt));
    tesk::ssh::ServerConfig s;
    s.publicIP = "127.0.0.1";
    s.sshPort = line.port();
    s.sshUser = t::SshdServer::kUser;
    s.sshPassword = t::SshdServer::kPassword;
    auto step = [&] {
      auto e = tesk::ssh::NewExecutor(s);
      if (!e) {
        std::fprintf(stderr, "kept connection failed: %s\n", e.error().text().c_str());
        std::exit(1);
      }
      auto r = (*e)->Execute("true");
      if (!r) {
        std::fprintf(stderr, "kept connection failed: %s\n", r.error().text().c_str());
        std::exit(1);
      }
      (void)(*e)->Close();
    };
    step();  // dials and logs in: the connection is kept from here on
    std::vector<double> kept;
    for (int i = 0; i < std::min(rounds, 10); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto t0 = Clock::now();
      step();
      kept.push_back(Ms(Clock::now() - t0) / rtt);
    }
    std::printf(
        "one command on a kept connection, %d ms round trip: median %.2f round trips (%.2f-%.2f), "
        "%zu rounds\n",
        rtt, Median(kept), *std::min_element(kept.begin(), kept.end()),
        *std::max_element(kept.begin(), kept.end()), kept.size());
    tesk::ssh::closeAllConnections();
  }
  tesk::ssh::setConnectionReuse(false);
  server.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
