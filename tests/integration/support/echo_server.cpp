/*
 * Runs small loopback TCP servers on background threads and provides the client calls that drive
 * them. Each constructor binds with port 0, asks the kernel which port it got and only then starts
 * the thread, so the address is usable once construction is done. The echo and flood servers share
 * an atomic stop flag with their threads, while the slow sink ends by itself after one peer or a
 * timeout. The destructors join the thread before closing the listening socket it uses. RoundTrip
 * and Exchange both go through ConnectTo and send from a second thread while the caller reads.
 */
#include "integration/support/echo_server.h"

#include <random>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tesk::testing {

EchoServer::EchoServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    std::vector<std::thread> conns;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to stop_; a blocking accept would hold up the
      // destructor until another client came.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // The descriptor is captured by value because c goes out of scope at the end of this pass.
      conns.emplace_back([c] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) {
          // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE that
          // would end the test binary.
          if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
      });
    }
    // A connection thread ends when its client closes or half-closes, so clients must do that
    // before the server is destroyed, or the join waits for them.
    for (auto& t : conns) t.join();
  });
}

EchoServer::~EchoServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

FloodServer::FloodServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    std::vector<int> peers;
    const std::string chunk(65536, 'f');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
        if (c >= 0) peers.push_back(c);
      }
      // A peer with full buffers makes the send fail at once and is passed over until the next
      // round, so it holds up neither the other peers nor shutdown.
      for (int c : peers) (void)::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    for (int c : peers) ::close(c);
  });
}

FloodServer::~FloodServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

SlowSink::SlowSink(std::chrono::milliseconds pause) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, pause] {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // Nothing is read during the pause, so the socket buffers fill and a sender with enough data
    // stalls.
    std::this_thread::sleep_for(pause);
    char buf[65536];
    ssize_t n;
    pollfd q{c, POLLIN, 0};
    while (::poll(&q, 1, 60000) > 0 && (n = ::read(c, buf, sizeof buf)) > 0) {
      received_.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
  });
}

SlowSink::~SlowSink() {
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

// The join makes received_ readable without a lock, as its writer has finished. Later calls find
// the thread already joined and return the same bytes.
std::string SlowSink::Received() {
  if (thread_.joinable()) thread_.join();
  return received_;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>(gen() & 0xff);
  return out;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  // Two digits per byte keep leading zeros: 0x0a gives "0a", and the 32 digest bytes give 64
  // characters.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

int ConnectTo(const std::string& address) {
  auto colon = address.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RoundTrip(const std::string& address, const std::string& payload) {
  int fd = ConnectTo(address);
  if (fd < 0) return "<connect failed>";
  // With an echoing peer, sending a large payload before reading could block both sides on full
  // buffers. The references stay valid because the thread is joined before the function returns.
  std::thread sender([&] {
    ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buf[4096];
  ssize_t n;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
    got.append(buf, static_cast<size_t>(n));
  sender.join();
  ::close(fd);
  return got;
}

std::string Exchange(const std::string& address, const std::string& payload) {
  int fd = ConnectTo(address);
  if (fd < 0) return "<connect failed>";
  std::thread sender([&] { ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL); });
  std::string got;
  char buf[4096];
  ssize_t n;
  pollfd p{fd, POLLIN, 0};
  // The count ends the loop, since the peer has not been told that the payload is over and would
  // keep its side open. Ten seconds of silence also end it, with whatever arrived so far.
  while (got.size() < payload.size() && ::poll(&p, 1, 10000) > 0 &&
         (n = ::read(fd, buf, sizeof buf)) > 0) {
    got.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  ::close(fd);
  return got;
}
}  // namespace tesk::testing
