// ServerConfig records for the loopback servers of the integration tests.
#pragma once

#include "integration/support/sshd_fixture.h"
#include "ssh/server_config.h"

namespace tesk::testing {

inline ssh::ServerConfig DirectTo(const SshdServer& s, const std::string& type = "cm") {
  ssh::ServerConfig c;
  c.type = type;
  c.publicIP = s.host();
  c.sshPort = s.port();
  c.sshUser = SshdServer::kUser;
  c.sshPassword = SshdServer::kPassword;
  return c;
}

// The Hub as the page builds it: kind "hub", private address behind the jump host. The public
// address points where nothing listens, so a direct dial could not succeed.
inline ssh::ServerConfig HubBehind(const SshdServer& jump, const SshdServer& target) {
  ssh::ServerConfig c = DirectTo(target, "hub");
  c.publicIP = "127.0.0.9";
  c.privateIP = target.host();
  c.jumpHost = std::make_shared<ssh::ServerConfig>(DirectTo(jump, "sbc"));
  return c;
}

}  // namespace tesk::testing
