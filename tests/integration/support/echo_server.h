// A loopback TCP server that echoes what it reads and closes its side when the peer does;
// the far end for tunnel and port-forward tests.
#pragma once

#include <atomic>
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

// Connects to host:port, sends `payload`, half-closes, and reads until the peer closes.
std::string RoundTrip(const std::string& address, const std::string& payload);

// Connects, sends `payload` from a thread of its own while reading the same number of bytes
// back, then closes without half-closing first.
std::string Exchange(const std::string& address, const std::string& payload);
}  // namespace tesk::testing
