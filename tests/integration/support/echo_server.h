// A loopback TCP server that echoes what it reads and closes its side when the peer does;
// the far end for tunnel and port-forward tests.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tesk::testing {

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback TCP server that writes to each peer without end and never reads: the far end of a
// tunnel whose local peer stops reading.
class FloodServer {
 public:
  FloodServer();
  ~FloodServer();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback TCP server for one peer that reads nothing for `pause`, then everything until the
// peer half-closes, and reports what it got: a far end that stalls its sender for a while.
class SlowSink {
 public:
  explicit SlowSink(std::chrono::milliseconds pause);
  ~SlowSink();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the peer sent, once it has half-closed (empty if nobody came within the limit).
  std::string Received();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

// A connected TCP socket to IPv4 "host:port", or -1. The caller closes it.
int ConnectTo(const std::string& address);

// `n` pseudo-random bytes, the same for the same seed.
std::string RandomBytes(size_t n, unsigned seed);
// The SHA-256 of `bytes` in lower-case hex.
std::string Sha256Hex(const std::string& bytes);

// Connects to host:port, sends `payload`, half-closes, and reads until the peer closes.
std::string RoundTrip(const std::string& address, const std::string& payload);

// Connects, sends `payload` from a thread of its own while reading the same number of bytes
// back, then closes without half-closing first.
std::string Exchange(const std::string& address, const std::string& payload);
}  // namespace tesk::testing
