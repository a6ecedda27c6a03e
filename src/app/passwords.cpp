/*
 * Fills in the passwords and key passphrases that a set of server logins lacks. Values from an
 * already parsed JSON object go in first, then the passphrases of locked key files, then passwords
 * for logins without a key file. The results are written through the pointers in each login, so
 * after a failure the servers filled so far stay filled.
 */
#include "app/passwords.h"

#include <iostream>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "core/json.h"
#include "platform/console.h"

namespace tesk::app {

using nlohmann::ordered_json;

Result<std::string> PasswordSource::ask(const std::string& prompt) const {
  // Tested first, because standard input that already carries the JSON can't also carry an answer,
  // even when it is a terminal.
  if (stdinTaken_) return readPasswordFromControllingTerminal(prompt);
  if (stdinIsTerminal()) return readPasswordFromTerminal(prompt);
  if (without_ == WithoutTerminal::ReadLines) return readLineFromStdin();
  return fail("no terminal to ask on (give passwords with --passwords -)", ErrorKind::InvalidInput);
}

Result<ordered_json> readGivenPasswords() {
  std::string text(std::istreambuf_iterator<char>(std::cin), {});
  return givenPasswordsFrom(text);
}

Result<ordered_json> givenPasswordsFrom(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) {
    return fail("--passwords -: standard input must hold one JSON object of passwords",
                ErrorKind::InvalidInput);
  }
  return std::move(*parsed);
}

Status fillPasswords(const std::vector<LoginToFill>& logins, const ordered_json& given,
                     const PasswordSource& source) {
  // A null `given` skips this step. A string found here replaces a value the server already had,
  // while an entry of another type is ignored.
  if (given.is_object()) {
    for (const auto& l : logins) {
      if (l.given.empty()) continue;
      if (auto it = given.find(l.given); it != given.end() && it->is_string()) {
        l.server->sshPassword = it->get<std::string>();
      }
      if (auto it = given.find(l.given + "KeyPassphrase"); it != given.end() && it->is_string()) {
        l.server->sshKeyPassphrase = it->get<std::string>();
      }
    }
  }
  // A key login needs no password; a locked key needs its passphrase, asked once per file.
  std::map<std::string, std::string> passphrases;
  for (const auto& l : logins) {
    ssh::ServerConfig& s = *l.server;
    if (s.sshKeyFile.empty() || !s.sshKeyPassphrase.empty()) continue;
    auto it = passphrases.find(s.sshKeyFile);
    if (it == passphrases.end()) {
      auto locked = ssh::keyFileNeedsPassphrase(s.sshKeyFile);
      if (!locked) return fail(wrap(fmt::format("key of {}", l.who), locked.error()));
      std::string phrase;
      if (*locked) {
        auto asked = source.ask(fmt::format("Passphrase for {} ({}): ", s.sshKeyFile, l.shown));
        if (!asked) return fail(wrap(fmt::format("passphrase for {}", l.who), asked.error()));
        phrase = *asked;
      }
      // An unlocked file is stored too, with an empty phrase, so a second login with the same file
      // neither tests it again nor asks.
      it = passphrases.emplace(s.sshKeyFile, phrase).first;
    }
    s.sshKeyPassphrase = it->second;
  }
  // Collected from all logins before the first question, so a password held by the last login also
  // answers for the first one of the same name. emplace keeps the earliest if two differ.
  std::map<std::string, std::string> known;
  for (const auto& l : logins) {
    if (!l.login.empty() && !l.server->sshPassword.empty()) {
      known.emplace(l.login, l.server->sshPassword);
    }
  }
  for (const auto& l : logins) {
    ssh::ServerConfig& s = *l.server;
    if (!s.sshPassword.empty() || !s.sshKeyFile.empty()) continue;
    if (auto it = known.find(l.login); !l.login.empty() && it != known.end()) {
      s.sshPassword = it->second;
      continue;
    }
    auto pw = source.ask(l.prompt);
    if (!pw) return fail(wrap(fmt::format("password for {}", l.who), pw.error()));
    s.sshPassword = *pw;
    if (!l.login.empty()) known.emplace(l.login, *pw);
  }
  return {};
}

}  // namespace tesk::app
