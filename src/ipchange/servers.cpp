/*
 * Maps a server name to one of `cfg`'s own records, returned by reference, so its address
 * identifies it.
 */
#include "ipchange/servers.h"

namespace tesk::ipchange {

const ssh::ServerConfig& serverConfigFor(const IPChangeConfig& cfg, std::string_view server) {
  if (server == "Hub") return cfg.hubServer;
  if (server == "SBC") return cfg.sbcServer;
  if (server == "Proxy") return cfg.proxyServer;
  return cfg.cmServer;
}

}  // namespace tesk::ipchange
