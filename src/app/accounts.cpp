/*
 * Keeps the login accounts in one JSON file and checks typed passwords against the Argon2id hashes
 * stored there. A login resolves the file's path, builds a store for that one call and lets it
 * verify the name and password. Adding, changing and removing an account share one course: read
 * the whole list, alter it in memory, then write the whole list back. The write comes last, so a
 * failed read, check or hash leaves the file untouched. Failures travel back as error values, many
 * with a kind that tells bad input, a refused login and a damaged file apart.
 */
#include "app/accounts.h"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/json_text.h"
#include "core/log.h"
#include "platform/files.h"

namespace tesk::app {
namespace {

using nlohmann::ordered_json;

constexpr unsigned kAccountsMode = 0600;
// Both refusals in verify use this one constant, which keeps their wording from drifting apart.
constexpr const char* kLoginFailed = "invalid user name or password";

// sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure, so
// only a negative value is an error.
Status ensureSodium() {
  // sodium_init is safe to call repeatedly and from several threads.
  if (sodium_init() < 0) return fail("cannot initialise libsodium");
  return {};
}

Status checkUsername(const std::string& name) {
  if (name.empty()) return fail("the user name must not be empty", ErrorKind::InvalidInput);
  // Names are compared exactly at login, so a blank at either end would make an account that
  // nobody can type by accident; control characters would corrupt `account list`.
  if (name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\t') {
    return fail("the user name must not begin or end with a blank", ErrorKind::InvalidInput);
  }
  // The cast matters where char is signed: the bytes of a UTF-8 "é" (0xC3 0xA9) would be negative
  // there, count as below 0x20 and get the name refused.
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("the user name must not contain control characters", ErrorKind::InvalidInput);
  }
  return {};
}

// The comparison is exact, so "administrator" in lower case is refused.
Status checkRole(const std::string& role) {
  if (role != kRoleAdministrator && role != kRoleUser) {
    return fail(fmt::format("the role must be \"{}\" or \"{}\"", kRoleAdministrator, kRoleUser),
                ErrorKind::InvalidInput);
  }
  return {};
}

Status checkPassword(const std::string& password) {
  if (password.empty()) return fail("the password must not be empty", ErrorKind::InvalidInput);
  return {};
}

}  // namespace

// The JSON library finds this function by the argument's type. LoginResult has no hash field, so
// the stored hash cannot reach the page this way.
void to_json(ordered_json& j, const LoginResult& r) {
  j = ordered_json{{"username", r.username}, {"role", r.role}};
}

Result<std::filesystem::path> accountsFilePath() {
  return settingOrUserPath("TESK_ACCOUNTS_FILE", UserFolder::Config,
                           std::filesystem::path("tesk-ipchange") / "accounts.json",
                           "the accounts file");
}

Result<LoginResult> login(const std::string& username, const std::string& password) {
  auto path = accountsFilePath();
  // A path failure is turned into a failed login result, so it passes through the same logging
  // below as a refused password.
  auto result = path ? AccountStore(*path).verify(username, password)
                     : Result<LoginResult>(fail(path.error()));
  if (result) {
    TESK_LOG("Login accepted: {} ({})", result->username, result->role);
  } else {
    // The typed name stays out of the log: operators sometimes type a password into it.
    TESK_LOG("Login rejected: {}", result.error().text());
  }
  return result;
}

Result<std::string> hashPassword(const std::string& password) {
  if (auto st = ensureSodium(); !st) return fail(st.error());
  char out[crypto_pwhash_STRBYTES];
  // libsodium draws a new salt on each call and writes it with the limits into the string, so
  // hashing one password twice gives two different strings. The interactive limits are 2 passes
  // and 64 MiB, the t=2 and m=65536 (KiB) seen in kUnknownUserHash; change them here and that
  // constant has to be made anew, or the two refusals take different times.
  if (crypto_pwhash_argon2id_str(out, password.data(), password.size(),
                                 crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                 crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE) != 0) {
    return fail("cannot hash the password: out of memory");
  }
  return std::string(out);
}

// Compares by hashing again with the salt and limits held in `hash`. A malformed hash or a failed
// library start counts as no match, so errors refuse the login.
bool passwordMatches(const std::string& hash, const std::string& password) {
  if (!ensureSodium()) return false;
  return crypto_pwhash_argon2id_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

Result<std::vector<Account>> AccountStore::list() const {
  // Whoever can change this file can give themselves an account.
  auto text = readPrivateFile(path_);
  if (!text) return fail(wrap("cannot use the accounts file", text.error()));
  // Two levels: the outer result says whether reading worked, the inner one is empty when there is
  // no file yet. That lets the first add start from an empty list.
  if (!*text) return std::vector<Account>{};
  auto document = parseJson(**text);
  if (!document) {
    return fail(Error(fmt::format("the accounts file {} is damaged: {}", utf8Path(path_),
                                  document.error().text()),
                      ErrorKind::Parse));
  }
  // at() throws on a missing key and get() on a wrong type. One bad entry fails the whole list
  // instead of being skipped, since a later save would otherwise drop that account for good.
  try {
    const auto& j = *document;
    std::vector<Account> out;
    for (const auto& a : j.at("accounts")) {
      out.push_back({a.at("username").get<std::string>(), a.at("role").get<std::string>(),
                     a.at("passwordHash").get<std::string>()});
    }
    return out;
  } catch (const std::exception& e) {
    return fail(
        Error(fmt::format("the accounts file {} is damaged: {}", utf8Path(path_), jsonErrorText(e)),
              ErrorKind::Parse));
  }
}

Status AccountStore::save(const std::vector<Account>& accounts) const {
  ordered_json list = ordered_json::array();
  for (const auto& a : accounts) {
    list.push_back({{"username", a.username}, {"role", a.role}, {"passwordHash", a.passwordHash}});
  }
  // Comes before the write because the directory may not exist when the first account is added.
  if (auto st = ensurePrivateDirectory(path_.parent_path()); !st) {
    return fail(wrap(fmt::format("cannot use the accounts file {}", utf8Path(path_)), st.error()));
  }
  std::string text = ordered_json{{"accounts", list}}.dump(2) + "\n";
  if (auto st = replaceFile(path_, text, kAccountsMode, ExistingMode::Reset); !st) {
    return fail(wrap("cannot write the accounts file", st.error()));
  }
  return {};
}

Status AccountStore::add(const std::string& username, const std::string& role,
                         const std::string& password) {
  if (auto st = checkUsername(username); !st) return st;
  if (auto st = checkRole(role); !st) return st;
  if (auto st = checkPassword(password); !st) return st;
  auto accounts = list();
  if (!accounts) return fail(accounts.error());
  // Names are compared as verify compares them, so "Anna" and "anna" can both exist. The search
  // runs before the hashing, which is the costly step.
  for (const auto& a : *accounts) {
    if (a.username == username) {
      return fail(fmt::format("an account named \"{}\" already exists", username),
                  ErrorKind::InvalidInput);
    }
  }
  auto hash = hashPassword(password);
  if (!hash) return fail(hash.error());
  accounts->push_back({username, role, *hash});
  return save(*accounts);
}

Status AccountStore::setPassword(const std::string& username, const std::string& password) {
  if (auto st = checkPassword(password); !st) return st;
  auto accounts = list();
  if (!accounts) return fail(accounts.error());
  auto it = std::find_if(accounts->begin(), accounts->end(),
                         [&](const Account& a) { return a.username == username; });
  if (it == accounts->end()) {
    return fail(fmt::format("no account named \"{}\"", username), ErrorKind::InvalidInput);
  }
  auto hash = hashPassword(password);
  if (!hash) return fail(hash.error());
  // The iterator is still valid because nothing was added to or erased from the list since the
  // search. Name and role stay as they were.
  it->passwordHash = *hash;
  return save(*accounts);
}

Status AccountStore::remove(const std::string& username) {
  auto accounts = list();
  if (!accounts) return fail(accounts.error());
  auto it = std::find_if(accounts->begin(), accounts->end(),
                         [&](const Account& a) { return a.username == username; });
  if (it == accounts->end()) {
    return fail(fmt::format("no account named \"{}\"", username), ErrorKind::InvalidInput);
  }
  // Removing the last account leaves a file with an empty array, which verify treats just like a
  // file that does not exist.
  accounts->erase(it);
  return save(*accounts);
}

Result<LoginResult> AccountStore::verify(const std::string& username,
                                         const std::string& password) const {
  auto accounts = list();
  if (!accounts) return fail(accounts.error());
  // With no accounts there is no name to conceal, so this answer can be specific and skip the
  // hashing.
  if (accounts->empty()) {
    return fail("no accounts exist yet: create one with \"tesk-ipchange account add NAME\"",
                ErrorKind::Authentication);
  }
  // The first entry with the name decides, and the search ends there whether or not the password
  // matches; add keeps names unique.
  for (const auto& a : *accounts) {
    if (a.username == username) {
      if (passwordMatches(a.passwordHash, password)) return LoginResult{a.username, a.role};
      return fail(kLoginFailed, ErrorKind::Authentication);
    }
  }
  // Spend the same time on an unknown name as on a wrong password, so the answer time does not
  // tell which names exist.
  (void)passwordMatches(std::string(kUnknownUserHash), password);
  return fail(kLoginFailed, ErrorKind::Authentication);
}

}  // namespace tesk::app
