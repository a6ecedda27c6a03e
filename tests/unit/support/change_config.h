// A filled IP-change record for unit tests of the workflow: the simulated cluster's documentation
// addresses, the Hub behind the SBC as the form builds it, a password with a quote and a hash.
#pragma once

#include <memory>

#include "ipchange/records.h"

namespace tesk::testing {

inline ipchange::IPChangeConfig changeConfig() {
  ipchange::IPChangeConfig c;
  c.cmServer.type = "cm";
  c.cmServer.publicIP = "203.0.113.11";
  c.sbcServer.type = "sbc";
  c.sbcServer.publicIP = "203.0.113.12";
  c.proxyServer.type = "proxy";
  c.proxyServer.publicIP = "203.0.113.13";
  c.hubServer.type = "hub";
  c.hubServer.privateIP = "192.0.2.14";
  c.hubServer.jumpHost = std::make_shared<ssh::ServerConfig>(c.sbcServer);
  c.oldIPs = {"198.51.100.11", "198.51.100.12", "198.51.100.13"};
  c.newIPs = {"203.0.113.11", "203.0.113.12", "203.0.113.13"};
  c.internalIPs = {"192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14"};
  c.clusterName = "tesk01";
  c.mysqlPassword = "Sim'pass#42";
  c.cmVersion = "87.18.0.46";
  c.clusterSBCFile = "tesk01-sbc-b-2.ini";
  c.clusterProxyFile = "tesk01-proxy-b-2.ini";
  return c;
}

}  // namespace tesk::testing
