// The IP-change workflow's input record, which the page sends with every call: the four server
// records, the old and new public addresses, the domains, the private addresses, and the
// cluster's facts. Plain value types with their JSON forms; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "ssh/server_config.h"

namespace tesk::ipchange {

struct IPSet {
  std::string cm;
  std::string sbc;
  std::string proxy;
};

struct DomainSet {
  std::string cm;
  std::string sbc;
  std::string proxy;
};

struct InternalIPSet {
  std::string cm;
  std::string sbc;
  std::string proxy;
  std::string hub;
};

struct IPChangeConfig {
  ssh::ServerConfig cmServer;
  ssh::ServerConfig sbcServer;
  ssh::ServerConfig proxyServer;
  ssh::ServerConfig hubServer;
  IPSet oldIPs;
  IPSet newIPs;
  DomainSet domains;
  InternalIPSet internalIPs;
  std::string clusterName;
  std::string mysqlPassword;
  std::string cmVersion;
  std::string clusterSBCFile;
  std::string clusterProxyFile;
};

// JSON forms, keys in field order. Decoding: missing keys give zero values, unknown keys are
// ignored, a value of the wrong type throws nlohmann's type_error (turned into an Error at the
// edge that decodes).
void to_json(nlohmann::ordered_json& j, const IPSet& v);
void from_json(const nlohmann::ordered_json& j, IPSet& v);
void to_json(nlohmann::ordered_json& j, const DomainSet& v);
void from_json(const nlohmann::ordered_json& j, DomainSet& v);
void to_json(nlohmann::ordered_json& j, const InternalIPSet& v);
void from_json(const nlohmann::ordered_json& j, InternalIPSet& v);
void to_json(nlohmann::ordered_json& j, const IPChangeConfig& v);
void from_json(const nlohmann::ordered_json& j, IPChangeConfig& v);

// The record as a change's journal keeps it: every SSH password, key passphrase (the jump
// host's too) and the database password removed.
nlohmann::ordered_json recordWithoutSecrets(const IPChangeConfig& record);

// The cluster a record's change is of, as its journal and lock name it: the CM's old address,
// or its address when the old one is not known.
std::string clusterOf(const IPChangeConfig& r);

}  // namespace tesk::ipchange
