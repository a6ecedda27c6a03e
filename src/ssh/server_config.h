// ServerConfig: one server's connection data, as it travels between the page and the operations
// and as it is stored in settings files. Plain value type.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tesk::ssh {

using ServerType = std::string;

struct ServerConfig {
  ServerType type;
  std::string publicIP;
  std::string privateIP;
  int sshPort = 0;
  std::string sshUser;
  std::string sshPassword;
  // A private key file tried before the password (OpenSSH or PEM; ed25519, ECDSA or RSA), and
  // its passphrase, which is a secret like the password. Both empty for password logins; in
  // JSON each key is written only when set, so records without a key read as before.
  std::string sshKeyFile;
  std::string sshKeyPassphrase;
  // Lets this server, and only this one, use the older algorithms that the tool's defaults leave
  // out (an SHA-1 RSA host key, SHA-1 key exchange, CBC ciphers, hmac-sha1), after the modern
  // ones, for servers that have never been updated. Off unless set; in JSON written only when on.
  bool allowOlderAlgorithms = false;
  std::string domain;
  std::string netmask;
  // Absent unless this server is reached through another one.
  std::shared_ptr<ServerConfig> jumpHost;

  ServerConfig() = default;
  // Copying and destroying walk a chain of jump hosts link by link, so no length of chain,
  // however it was built, can exhaust the stack.
  ServerConfig(const ServerConfig& o);
  ServerConfig& operator=(const ServerConfig& o);
  ServerConfig(ServerConfig&&) noexcept = default;
  ServerConfig& operator=(ServerConfig&&) noexcept = default;
  ~ServerConfig();

 private:
  void copyFieldsFrom(const ServerConfig& o);
};

// Servers by a label the caller chooses ("CM", "SBC" ... or a file's own names).
using ServerMap = std::map<std::string, ServerConfig>;

// The deepest chain a record may carry: a server, its jump host, and that one's jump host.
inline constexpr int kMaxJumpHostDepth = 2;

// Whether a record's key file is locked with a passphrase; an error when it cannot be used at
// all (not the user's own, readable by others, not a private key). In session_open.cpp, beside
// the login that reads key files the same way.
Result<bool> keyFileNeedsPassphrase(const std::string& file);

// Keys in field order; `jumpHost` left out when absent. Decoding ignores unknown keys and
// leaves missing ones at their zero values; a value of the wrong JSON type (for `sshPort`
// anything but an integer from 0 to 65535) throws nlohmann::json::type_error, and jump hosts
// nested deeper than kMaxJumpHostDepth throw nlohmann::json::other_error; the caller at the
// edge turns either into an Error.
void to_json(nlohmann::ordered_json& j, const ServerConfig& s);
void from_json(const nlohmann::ordered_json& j, ServerConfig& s);
void to_json(nlohmann::json& j, const ServerConfig& s);
void from_json(const nlohmann::json& j, ServerConfig& s);

}  // namespace tesk::ssh
