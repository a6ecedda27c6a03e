#include "integration/support/echo_server.h"

#include <vector>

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
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      conns.emplace_back([c] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) {
          if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
      });
    }
    for (auto& t : conns) t.join();
  });
}

EchoServer::~EchoServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

namespace {
// A connected TCP socket to IPv4 "host:port", or -1.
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
}  // namespace

std::string RoundTrip(const std::string& address, const std::string& payload) {
  int fd = ConnectTo(address);
  if (fd < 0) return "<connect failed>";
  std::thread sender([&] {
    ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buf[4096];
  ssize_t n;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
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
  while (got.size() < payload.size() && ::poll(&p, 1, 10000) > 0 && (n = ::read(fd, buf, sizeof buf)) > 0) {
    got.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  ::close(fd);
  return got;
}
}  // namespace tesk::testing
