/*
 * Maps socket waiting, listening, transfer and name lookup onto POSIX calls. listenTcp turns an
 * address into a non-blocking listener; waitReadable or waitFor pauses until there may be work,
 * acceptNonBlocking takes a connection, and readSome and writeSome move its bytes. The waits
 * return nothing, so a caller finds the ready descriptor by trying it or asking isReadable. Every
 * descriptor created here is close-on-exec, so programs started by exec do not inherit it.
 */
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/net.h"

namespace tesk::net {

// The result of poll is dropped, so a return may mean readiness, timeout or a signal. With no
// usable descriptor this simply sleeps for the timeout; -1 ms waits without limit.
void waitReadable(const std::vector<int>& fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> p;
  for (int fd : fds) {
    if (fd >= 0) p.push_back(pollfd{fd, POLLIN, 0});
  }
  ::poll(p.data(), p.size(), static_cast<int>(timeout.count()));
}

void waitFor(const std::vector<int>& readFds, const std::vector<int>& writeFds,
             std::chrono::milliseconds timeout) {
  std::vector<pollfd> p;
  for (int fd : readFds) {
    if (fd >= 0) p.push_back(pollfd{fd, POLLIN, 0});
  }
  // A descriptor present in both lists gets two entries, which poll accepts.
  for (int fd : writeFds) {
    if (fd >= 0) p.push_back(pollfd{fd, POLLOUT, 0});
  }
  ::poll(p.data(), p.size(), static_cast<int>(timeout.count()));
}

// Reads the current flags first so that the other status flags survive.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool isReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // poll reports hang-up and error unasked; they count as readable because a read would then
  // return at once.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

bool peerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLNVAL)) return true;
  char c;
  // MSG_PEEK leaves the byte queued for the next readSome, and MSG_DONTWAIT keeps a blocking
  // descriptor from stalling here.
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Result<std::pair<int, int>> socketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return fail(fmt::format("socketpair: {}", std::strerror(errno)), ErrorKind::Io);
  }
  return std::make_pair(sv[0], sv[1]);
}

Result<int> listenTcp(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE, a null host means the wildcard address, so ":8080" listens on all interfaces.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp->second);
  int rc =
      ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), port.c_str(), &hints, &res);
  if (rc != 0)
    return fail(fmt::format("listen tcp {}: {}", address, gai_strerror(rc)), ErrorKind::Io);
  std::string lastErr = "no usable address";
  // Candidates are tried in resolver order and the first that binds and listens wins; if none
  // does, the last failure is reported.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
      ::freeaddrinfo(res);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }
    // Saved before close, which may overwrite errno.
    lastErr = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return fail(fmt::format("listen tcp {}: {}", address, lastErr), ErrorKind::Io);
}

std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  // The brackets let splitHostPort take the text apart again.
  return ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, serv)
                                  : fmt::format("{}:{}", host, serv);
}

int acceptNonBlocking(int listenFd) {
  // The listener's non-blocking mode is not requested for the new descriptor; call setNonBlocking
  // if it is wanted.
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  return fd;
}

long readSome(int fd, char* buf, size_t n) {
  while (true) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return r < 0 ? -1 : static_cast<long>(r);
  }
}

long writeSome(int fd, const char* buf, size_t n) {
  while (true) {
    ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
    // send works only on sockets; write covers other descriptors, such as pipes. MSG_NOSIGNAL
    // above turns a vanished socket peer into an error instead of SIGPIPE.
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return w < 0 ? -1 : static_cast<long>(w);
  }
}

void shutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }
void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

Result<std::vector<std::string>> lookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, so it must be read before another call changes
    // it.
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail(fmt::format("lookup {}: {}", name, why), ErrorKind::Unreachable);
  }
  std::vector<std::string> addrs;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (p->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
    } else if (p->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(p->ai_family, src, buf, sizeof buf) == nullptr) continue;
    std::string text(buf);
    bool seen = false;
    // A linear scan keeps first-seen order: A, B, A becomes A, B.
    for (const auto& a : addrs) seen = seen || a == text;
    if (!seen) addrs.push_back(std::move(text));
  }
  ::freeaddrinfo(res);
  return addrs;
}

}  // namespace tesk::net
