// The accounts accepted at login: a file of user names, role labels and Argon2id password hashes,
// kept in the user's configuration directory. There is no built-in account; an operator creates
// them with `tesk-ipchange account add`. Every call reads or rewrites the file afresh, so the
// functions hold no state and may be called from several threads (concurrent rewrites are not
// merged: the last one wins).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tesk::app {

inline constexpr const char* kRoleAdministrator = "Administrator";
inline constexpr const char* kRoleUser = "User";

struct Account {
  std::string username;
  std::string role;
  std::string passwordHash;  // libsodium's crypto_pwhash_str form ("$argon2id$...")
};

// What a successful login hands to the page.
struct LoginResult {
  std::string username;
  std::string role;
};
void to_json(nlohmann::ordered_json& j, const LoginResult& r);

// $TESK_ACCOUNTS_FILE when set and not empty, otherwise tesk-ipchange/accounts.json under
// $XDG_CONFIG_HOME, or under ~/.config when that is not set. Only absolute places count: with
// none (HOME unset, empty or relative, or a relative TESK_ACCOUNTS_FILE) this fails rather than
// fall back to the working directory, which may be one that others can write to.
Result<std::filesystem::path> accountsFilePath();

class AccountStore {
 public:
  explicit AccountStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // An empty list when the file does not exist yet. The file is read only when it is a regular
  // file of this user's that nobody else can change (the rule of the SSH known-hosts store);
  // otherwise this and every call below fail and leave it as it is.
  Result<std::vector<Account>> list() const;
  Status add(const std::string& username, const std::string& role, const std::string& password);
  Status setPassword(const std::string& username, const std::string& password);
  Status remove(const std::string& username);

  // The account whose name equals `username` exactly (case-sensitive, nothing trimmed) and whose
  // hash matches `password`. Unknown name and wrong password fail with the same text.
  Result<LoginResult> verify(const std::string& username, const std::string& password) const;

 private:
  Status save(const std::vector<Account>& accounts) const;
  std::filesystem::path path_;
};

// The page's login: `username` and `password` checked against the accounts file (see verify). The
// log says who was let in, and why a login was refused, never the name typed for it.
Result<LoginResult> login(const std::string& username, const std::string& password);

// Hashing with libsodium's interactive limits; exposed for tests.
Result<std::string> hashPassword(const std::string& password);
bool passwordMatches(const std::string& hash, const std::string& password);

// What a login with an unknown name is checked against, so that it costs what a wrong password
// costs. Checking an Argon2id hash takes the time its own parameters (memory, passes, lanes) set,
// not its salt or password, so a hash made once with the limits hashPassword uses serves for
// ever; made at build time, there is nothing left for the first unknown name to wait for on top.
// The password behind it was random and not kept. Exposed for tests.
inline constexpr std::string_view kUnknownUserHash =
    "$argon2id$v=19$m=65536,t=2,p=1$JDPAJjFXoq88/LBSO4ew1w$"
    "2v2xRvTXYxcaV3RJ9l0esZIqfOx+NbYmxpznGVAQukw";

}  // namespace tesk::app
