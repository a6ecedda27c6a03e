// The host-name lookup through the C library's resolver; the one place the DNS check touches
// the operating system.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ipchange/dns.h"

namespace tesk::ipchange {

Result<std::vector<std::string>> lookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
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
    for (const auto& a : addrs) seen = seen || a == text;
    if (!seen) addrs.push_back(std::move(text));
  }
  ::freeaddrinfo(res);
  return addrs;
}

}  // namespace tesk::ipchange
