// The passwords and key passphrases a command line's servers leave empty: taken from one JSON
// object on standard input (`--passwords -`), else asked without echo, a locked key file's
// passphrase once per file. Shared by `run`, `restore`, `preview` and `precheck`, each naming its
// servers in its own words. Nothing asked is logged or printed. Not for several threads.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ssh/server_config.h"

namespace tesk::app {

// Where answers come from.
class PasswordSource {
 public:
  // What asking does without a terminal on standard input.
  enum class WithoutTerminal {
    // Refuses, pointing at --passwords -.
    Refuse,
    // Reads one answer a line from standard input, in the order asked (scripts).
    ReadLines,
  };

  // `stdinTaken`: standard input holds something else (the passwords' JSON, a server file), so
  // questions go to the controlling terminal.
  PasswordSource(bool stdinTaken, WithoutTerminal without)
      : stdinTaken_(stdinTaken), without_(without) {}

  Result<std::string> ask(const std::string& prompt) const;

 private:
  bool stdinTaken_;
  WithoutTerminal without_;
};

// The one JSON object of passwords that `--passwords -` reads from standard input, e.g.
// {"cm":..., "sbc":..., "cmKeyPassphrase":...}.
Result<nlohmann::ordered_json> readGivenPasswords();
// The same from a text already read.
Result<nlohmann::ordered_json> givenPasswordsFrom(std::string_view text);

// A login whose password or passphrase may be missing.
struct LoginToFill {
  ssh::ServerConfig* server = nullptr;
  // Names it in errors: "key of WHO", "passphrase for WHO", "password for WHO".
  std::string who;
  // Names it in the passphrase's question: "Passphrase for FILE (SHOWN): ".
  std::string shown;
  // The password's question, whole.
  std::string prompt;
  // Logins of the same name share one answer (the SBC and the Hub's jump host are usually one
  // login); empty: asked on its own.
  std::string login;
  // Its names in the given passwords: NAME for the password, NAMEKeyPassphrase for the key's
  // passphrase; empty: none.
  std::string given;
};

// Fills in what `logins` leave empty: first what `given` holds (an object, or null), then every
// locked key file's passphrase, then the passwords of the logins that use no key file, asked of
// `source` in the order of `logins`.
Status fillPasswords(const std::vector<LoginToFill>& logins, const nlohmann::ordered_json& given,
                     const PasswordSource& source);

}  // namespace tesk::app
