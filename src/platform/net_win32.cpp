// The network seam on Windows: Winsock 2. A descriptor is a SOCKET held in an int (Windows' socket
// handles are small kernel handles, as libssh's socket_t is on this system). Winsock is started
// once, by the first call that needs it; libssh's ssh_init starts it for its own sockets too.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/net.h"
#include "platform/win32_text.h"

namespace tesk::net {
namespace {

Status startWinsock() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data{};
    rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) {
    return fail(fmt::format("cannot start Winsock: {}", win32::errorText(static_cast<DWORD>(rc))),
                ErrorKind::Io);
  }
  return {};
}

SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
int asFd(SOCKET s) { return static_cast<int>(s); }

std::string lastError() { return win32::errorText(static_cast<DWORD>(::WSAGetLastError())); }

void poll(std::vector<WSAPOLLFD>& p, std::chrono::milliseconds timeout) {
  if (p.empty()) {
    // WSAPoll refuses an empty set; POSIX poll just waits.
    ::Sleep(static_cast<DWORD>(timeout.count()));
    return;
  }
  ::WSAPoll(p.data(), static_cast<ULONG>(p.size()), static_cast<INT>(timeout.count()));
}

void closeSocket(SOCKET s) {
  if (s != INVALID_SOCKET) ::closesocket(s);
}

}  // namespace

void waitReadable(const std::vector<int>& fds, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> p;
  for (int fd : fds) {
    if (fd >= 0) p.push_back(WSAPOLLFD{sock(fd), POLLRDNORM, 0});
  }
  poll(p, timeout);
}

void waitFor(const std::vector<int>& readFds, const std::vector<int>& writeFds,
             std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> p;
  for (int fd : readFds) {
    if (fd >= 0) p.push_back(WSAPOLLFD{sock(fd), POLLRDNORM, 0});
  }
  for (int fd : writeFds) {
    if (fd >= 0) p.push_back(WSAPOLLFD{sock(fd), POLLWRNORM, 0});
  }
  poll(p, timeout);
}

void setNonBlocking(int fd) {
  u_long on = 1;
  ::ioctlsocket(sock(fd), FIONBIO, &on);
}

bool isReadable(int fd) {
  WSAPOLLFD p{sock(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLRDNORM | POLLHUP | POLLERR));
}

bool peerClosed(int fd) {
  WSAPOLLFD p{sock(fd), POLLRDNORM, 0};
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLNVAL)) return true;
  // Readable: a peek returns at once, 0 for the end of the stream.
  char c;
  const int n = ::recv(sock(fd), &c, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

Result<std::pair<int, int>> socketPair() {
  // Windows has no socketpair: two ends of a loopback TCP connection, made through a listener
  // that lives only for this call. The accepted end must be the one this call connected (its
  // address is checked), so another local program racing to connect first is not paired.
  if (auto st = startWinsock(); !st) return fail(st.error());
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) {
    return fail(fmt::format("socketpair: {}", lastError()), ErrorKind::Io);
  }
  BOOL exclusive = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  std::string why;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(listener, 1) != 0) {
    why = lastError();
  } else if ((client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) == INVALID_SOCKET ||
             ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    why = lastError();
  } else {
    sockaddr_in mine{};
    int mineLen = sizeof mine;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mineLen);
    for (int tries = 0; tries < 8 && server == INVALID_SOCKET; ++tries) {
      sockaddr_in peer{};
      int peerLen = sizeof peer;
      SOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
      if (s == INVALID_SOCKET) {
        why = lastError();
        break;
      }
      if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
        server = s;
      } else {
        closeSocket(s);
      }
    }
    if (server == INVALID_SOCKET && why.empty()) why = "another program took the connection";
  }
  closeSocket(listener);
  if (server == INVALID_SOCKET) {
    closeSocket(client);
    return fail(fmt::format("socketpair: {}", why), ErrorKind::Io);
  }
  BOOL noDelay = TRUE;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), sizeof noDelay);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), sizeof noDelay);
  return std::make_pair(asFd(client), asFd(server));
}

Result<int> listenTcp(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  if (auto st = startWinsock(); !st) return fail(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp->second);
  int rc =
      ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return fail(fmt::format("listen tcp {}: {}", address, win32::errorText(static_cast<DWORD>(rc))),
                ErrorKind::Io);
  }
  std::string lastErr = "no usable address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      lastErr = lastError();
      continue;
    }
    // Windows' SO_REUSEADDR would let another program take the port over; this forbids it.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive),
                 sizeof exclusive);
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 && ::listen(s, 64) == 0) {
      ::freeaddrinfo(res);
      setNonBlocking(asFd(s));
      return asFd(s);
    }
    lastErr = lastError();
    closeSocket(s);
  }
  ::freeaddrinfo(res);
  return fail(fmt::format("listen tcp {}: {}", address, lastErr), ErrorKind::Io);
}

std::string localAddress(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  return ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, serv)
                                  : fmt::format("{}:{}", host, serv);
}

int acceptNonBlocking(int listenFd) {
  SOCKET s = ::accept(sock(listenFd), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // An accepted socket inherits the listener's non-blocking mode on Windows; on POSIX it starts
  // blocking, and its user sets the mode it wants. Put it back to match.
  u_long off = 0;
  ::ioctlsocket(s, FIONBIO, &off);
  return asFd(s);
}

long readSome(int fd, char* buf, size_t n) {
  int r = ::recv(sock(fd), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1;
  return r;
}

long writeSome(int fd, const char* buf, size_t n) {
  int w = ::send(sock(fd), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (w == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1;
  return w;
}

void shutdownWrite(int fd) { ::shutdown(sock(fd), SD_SEND); }

void closeFd(int fd) {
  if (fd >= 0) ::closesocket(sock(fd));
}

Result<std::vector<std::string>> lookupHost(const std::string& name) {
  if (auto st = startWinsock(); !st) return fail(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return fail(fmt::format("lookup {}: {}", name, win32::errorText(static_cast<DWORD>(rc))),
                ErrorKind::Unreachable);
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
    for (const auto& a : addrs) seen = seen || a == text;
    if (!seen) addrs.push_back(std::move(text));
  }
  ::freeaddrinfo(res);
  return addrs;
}

}  // namespace tesk::net
