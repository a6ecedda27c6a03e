// Host keys met for the first time, before a command logs in anywhere: the keys of the servers it
// is about to reach that the known-hosts store does not hold yet are read without logging in, and
// recorded only once the operator has said yes to each fingerprint on the terminal, or passed
// --accept-new-host-keys (or run --yes) to trust them as ssh's accept-new does. Until then no
// password goes out to them. Called from the command's own thread; prompts go to standard error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ssh/server_config.h"

namespace tesk::app::cli {

inline constexpr std::string_view kAcceptNewHostKeys = "--accept-new-host-keys";

// Whether the command line was given --accept-new-host-keys (taken out of the arguments by
// runCommandLine, wherever it stood). Read from any thread.
bool acceptNewHostKeysGiven();
void setAcceptNewHostKeysGiven(bool given);

// A key trusted on first use: the server's name, the address it is recorded under, the key, and
// who trusted it ("the operator", "--accept-new-host-keys", "--yes").
struct FirstUseKey {
  std::string label;
  std::string address;
  std::string keyType;
  std::string fingerprint;
  std::string trustedBy;
};

// The servers in order, each with its name for prompts; a jump host is looked at before the
// servers behind it. `acceptedBy` non-empty trusts every new key without asking (and says so);
// empty asks on the terminal, and without one fails naming --accept-new-host-keys. Keys already
// recorded (the same or another), and servers that show no key (not reachable), are left to the
// login, which checks them as always. Answers the keys recorded; fails at the first key the
// operator did not trust, having sent nothing to it.
Result<std::vector<FirstUseKey>> trustFirstUseKeys(
    const std::vector<std::pair<std::string, ssh::ServerConfig>>& servers,
    std::string_view acceptedBy);

}  // namespace tesk::app::cli
