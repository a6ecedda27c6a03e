/*
 * Copies, destroys and converts server records to and from JSON, where each record may own a chain
 * of jump hosts. Copying and destruction walk that chain in loops, while encoding recurses into
 * it. The public JSON functions forward to shared templates, so both nlohmann object types follow
 * the same rules. Decoding fills one link at a time from the outermost object inward and allocates
 * the next link only when the JSON holds one.
 */
#include "ssh/server_config.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/json.h"

namespace tesk::ssh {

// Copies everything except jumpHost, which the callers handle themselves. A new field must be
// added here as well as to toJson and fromJson, or copies silently lose it.
void ServerConfig::copyFieldsFrom(const ServerConfig& o) {
  type = o.type;
  publicIP = o.publicIP;
  privateIP = o.privateIP;
  sshPort = o.sshPort;
  sshUser = o.sshUser;
  sshPassword = o.sshPassword;
  sshKeyFile = o.sshKeyFile;
  sshKeyPassphrase = o.sshKeyPassphrase;
  allowOlderAlgorithms = o.allowOlderAlgorithms;
  domain = o.domain;
  netmask = o.netmask;
}

ServerConfig::ServerConfig(const ServerConfig& o) {
  // A copy is a copy all the way down: an operation never shares its jump host with the caller.
  copyFieldsFrom(o);
  ServerConfig* to = this;
  for (const ServerConfig* from = o.jumpHost.get(); from != nullptr; from = from->jumpHost.get()) {
    // Starts from an empty link, because copy-constructing from *from would copy the rest of the
    // chain by recursion.
    to->jumpHost = std::make_shared<ServerConfig>();
    to = to->jumpHost.get();
    to->copyFieldsFrom(*from);
  }
}

ServerConfig& ServerConfig::operator=(const ServerConfig& o) {
  if (this != &o) {
    // The full copy is made before anything here changes, so o may be a link of this object's own
    // chain, and a failed allocation leaves the target as it was.
    ServerConfig tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

ServerConfig::~ServerConfig() {
  // Unlink the chain first, so each link that goes has no jump host left to destroy in turn.
  std::shared_ptr<ServerConfig> next = std::move(jumpHost);
  // With links B and C behind this one, B gives up C and is destroyed empty, then C goes the same
  // way. A link that someone else also holds ends the walk: only this reference is dropped and its
  // chain stays intact.
  while (next && next.use_count() == 1) {
    std::shared_ptr<ServerConfig> after = std::move(next->jumpHost);
    next = std::move(after);
  }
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
  if (!s.sshKeyFile.empty()) j["sshKeyFile"] = s.sshKeyFile;
  if (!s.sshKeyPassphrase.empty()) j["sshKeyPassphrase"] = s.sshKeyPassphrase;
  if (s.allowOlderAlgorithms) j["allowOlderAlgorithms"] = true;
  j["domain"] = s.domain;
  j["netmask"] = s.netmask;
  if (s.jumpHost) {
    J jh;
    toJson(jh, *s.jumpHost);
    j["jumpHost"] = std::move(jh);
  }
}

// A port is an integer in range: true, 22.9 or 4294967318 would otherwise be turned into some
// other port (1, 22, 22) without a word.
template <typename J>
void portField(const J& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  constexpr const char* kRule = "sshPort must be an integer from 0 to 65535";
  // Tested before is_number_integer, which is also true for unsigned values: 18446744073709551615
  // read as signed would be reported as -1.
  if (it->is_number_unsigned()) {
    auto v = it->template get<std::uint64_t>();
    if (v <= 65535) {
      out = static_cast<int>(v);
      return;
    }
    throw nlohmann::json::type_error::create(302, fmt::format("{}, not {}", kRule, v), &*it);
  }
  if (it->is_number_integer()) {
    // A record built in memory holds its port as a signed integer.
    auto v = it->template get<std::int64_t>();
    if (v >= 0 && v <= 65535) {
      out = static_cast<int>(v);
      return;
    }
    throw nlohmann::json::type_error::create(302, fmt::format("{}, not {}", kRule, v), &*it);
  }
  // Separate from the last throw so that the message shows the number itself, such as 22.9, rather
  // than just its type.
  if (it->is_number_float()) {
    throw nlohmann::json::type_error::create(302, fmt::format("{}, not {}", kRule, it->dump()),
                                             &*it);
  }
  throw nlohmann::json::type_error::create(302, fmt::format("{}, not {}", kRule, it->type_name()),
                                           &*it);
}

template <typename J>
void fromJson(const J& top, ServerConfig& result) {
  // Clears old values first, since a missing key leaves its field untouched. If a later step
  // throws, result keeps what was read up to then.
  result = ServerConfig{};
  // Link by link rather than by recursion, and only as deep as a jump host's jump host.
  const J* j = &top;
  ServerConfig* s = &result;
  for (int depth = 0;; ++depth) {
    if (!j->is_object()) {
      throw nlohmann::json::type_error::create(302, "server record must be an object", j);
    }
    readField(*j, "type", s->type);
    readField(*j, "publicIP", s->publicIP);
    readField(*j, "privateIP", s->privateIP);
    portField(*j, "sshPort", s->sshPort);
    readField(*j, "sshUser", s->sshUser);
    readField(*j, "sshPassword", s->sshPassword);
    readField(*j, "sshKeyFile", s->sshKeyFile);
    readField(*j, "sshKeyPassphrase", s->sshKeyPassphrase);
    readField(*j, "allowOlderAlgorithms", s->allowOlderAlgorithms);
    readField(*j, "domain", s->domain);
    readField(*j, "netmask", s->netmask);
    auto it = j->find("jumpHost");
    if (it == j->end() || it->is_null()) return;
    // The server is depth 0, its jump host 1 and that one's jump host 2, so a further non-null
    // jumpHost found at depth 2 is refused before a link is allocated for it.
    if (depth == kMaxJumpHostDepth) {
      throw nlohmann::json::other_error::create(
          501, "jumpHost is nested deeper than a jump host's jump host", &*it);
    }
    s->jumpHost = std::make_shared<ServerConfig>();
    s = s->jumpHost.get();
    j = &*it;
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ServerConfig& s) { toJson(j, s); }
void from_json(const nlohmann::ordered_json& j, ServerConfig& s) {
  // A null record decodes to the defaults; fromJson would throw on it as a non-object.
  if (j.is_null()) {
    s = ServerConfig{};
    return;
  }
  fromJson(j, s);
}
void to_json(nlohmann::json& j, const ServerConfig& s) { toJson(j, s); }
void from_json(const nlohmann::json& j, ServerConfig& s) {
  if (j.is_null()) {
    s = ServerConfig{};
    return;
  }
  fromJson(j, s);
}

}  // namespace tesk::ssh
