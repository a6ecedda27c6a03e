/*
 * Maps a step's server name to a record inside the caller's config by reference, so what both
 * functions return is valid while that config lives.
 */
#include "ipchange/servers.h"

namespace tesk::ipchange {

const ssh::ServerConfig& serverConfigFor(const IPChangeConfig& cfg, std::string_view server) {
  if (server == "Hub") return cfg.hubServer;
  if (server == "SBC") return cfg.sbcServer;
  if (server == "Proxy") return cfg.proxyServer;
  return cfg.cmServer;
}

workflow::ServerResolver serversOf(const IPChangeConfig& cfg) {
  return [&cfg](std::string_view server) -> Result<const ssh::ServerConfig*> {
    return &serverConfigFor(cfg, server);
  };
}

}  // namespace tesk::ipchange
