#include "ssh/server_config.h"

namespace tesk::ssh {

ServerConfig::ServerConfig(const ServerConfig& o)
    : type(o.type),
      publicIP(o.publicIP),
      privateIP(o.privateIP),
      sshPort(o.sshPort),
      sshUser(o.sshUser),
      sshPassword(o.sshPassword),
      domain(o.domain),
      netmask(o.netmask),
      // A copy is a copy all the way down: an operation never shares its jump host with the caller.
      jumpHost(o.jumpHost ? std::make_shared<ServerConfig>(*o.jumpHost) : nullptr) {}

ServerConfig& ServerConfig::operator=(const ServerConfig& o) {
  if (this != &o) {
    ServerConfig tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

namespace {

template <typename J>
void toJson(J& j, const ServerConfig& s) {
  j = J::object();
  j["type"] = s.type;
  j["publicIP"] = s.publicIP;
  j["privateIP"] = s.privateIP;
  j["sshPort"] = s.sshPort;
  j["sshUser"] = s.sshUser;
  j["sshPassword"] = s.sshPassword;
  j["domain"] = s.domain;
  j["netmask"] = s.netmask;
  if (s.jumpHost) {
    J jh;
    toJson(jh, *s.jumpHost);
    j["jumpHost"] = std::move(jh);
  }
}

template <typename J, typename T>
void field(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

template <typename J>
void fromJson(const J& j, ServerConfig& s) {
  s = ServerConfig{};
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, "server record must be an object", &j);
  }
  field(j, "type", s.type);
  field(j, "publicIP", s.publicIP);
  field(j, "privateIP", s.privateIP);
  field(j, "sshPort", s.sshPort);
  field(j, "sshUser", s.sshUser);
  field(j, "sshPassword", s.sshPassword);
  field(j, "domain", s.domain);
  field(j, "netmask", s.netmask);
  auto it = j.find("jumpHost");
  if (it != j.end() && !it->is_null()) {
    auto jh = std::make_shared<ServerConfig>();
    fromJson(*it, *jh);
    s.jumpHost = std::move(jh);
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ServerConfig& s) { toJson(j, s); }
void from_json(const nlohmann::ordered_json& j, ServerConfig& s) { fromJson(j, s); }
void to_json(nlohmann::json& j, const ServerConfig& s) { toJson(j, s); }
void from_json(const nlohmann::json& j, ServerConfig& s) { fromJson(j, s); }

}  // namespace tesk::ssh
