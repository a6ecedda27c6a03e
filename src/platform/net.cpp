// The parts of the network seam that need no system call, shared by every system.
#include <string>

#include <fmt/format.h>

#include "platform/net.h"

namespace tesk::net {

Result<std::pair<std::string, int>> splitHostPort(const std::string& address) {
  // Searching from the right keeps an IPv6 host whole: "[::1]:80" splits into "[::1]" and "80",
  // and the brackets are then stripped to give "::1".
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return fail(fmt::format("address {}: missing port", address), ErrorKind::InvalidInput);
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string portText = address.substr(colon + 1);
  int port = 0;
  // The order matters: the length and digit tests run first, so std::stoi sees one to five digits
  // and cannot throw. "99999" gets that far and fails the range test.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(portText)) > 65535) {
    return fail(fmt::format("address {}: invalid port", address), ErrorKind::InvalidInput);
  }
  return std::make_pair(host, port);
}

}  // namespace tesk::net
