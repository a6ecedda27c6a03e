#include "cli/first_use.h"

#include <atomic>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "cli/change_inputs.h"
#include "platform/console.h"
#include "ssh/connection_check.h"
#include "ssh/executor_pool.h"
#include "ssh/known_hosts.h"

namespace tesk::app::cli {

namespace {
std::atomic<bool> gAcceptNew{false};

// The key `server` offers at `address`, read without trusting it: the connection ends at the key
// exchange, before any login to it (a jump host on the way is logged in to, its key checked).
Result<ssh::HostKeyCheck> offeredKey(const ssh::ServerConfig& server, const std::string& address) {
  ssh::HostKeyWatch probe(address);
  auto exec = ssh::NewFreshExecutor(server);
  if (exec) (void)(*exec)->Close();
  const ssh::HostKeyCheck* seen = probe.find(address);
  if (seen == nullptr || seen->status != "offered") {
    return fail(wrap(fmt::format("cannot read the host key of {}", address),
                     exec ? Error("the connection did not reach the key exchange") : exec.error()));
  }
  return *seen;
}
}  // namespace

bool acceptNewHostKeysGiven() { return gAcceptNew.load(); }
void setAcceptNewHostKeysGiven(bool given) { gAcceptNew.store(given); }

Result<std::vector<FirstUseKey>> trustFirstUseKeys(
    const std::vector<std::pair<std::string, ssh::ServerConfig>>& servers,
    std::string_view acceptedBy) {
  std::vector<std::pair<std::string, ssh::ServerConfig>> order;
  for (const auto& [label, server] : servers) {
    if (server.type == "hub" && server.jumpHost) {
      order.emplace_back(label + "'s jump host", *server.jumpHost);
    }
    order.emplace_back(label, server);
  }
  auto recorded = ssh::listKnownHosts();
  if (!recorded) return fail(recorded.error());
  std::set<std::string> known;
  for (const auto& r : *recorded) known.insert(r.address);

  std::vector<FirstUseKey> trusted;
  for (const auto& [label, server] : order) {
    const std::string address = ssh::hostKeyAddress(server);
    if (known.contains(address)) continue;
    // A store of older versions kept a jumped server under its own address alone; the login
    // moves that record, or refuses another key, as always.
    if (const size_t slash = address.find('/');
        slash != std::string::npos && known.contains(address.substr(slash + 1))) {
      continue;
    }
    auto key = offeredKey(server, address);
    // A server that cannot be reached shows no key; the login that follows fails for it with
    // its own words, as it always did.
    if (!key) continue;
    std::string by(acceptedBy);
    if (by.empty()) {
      const std::string what = fmt::format("The host key of the {} ({}) is not known yet:\n  {} {}",
                                           label, address, key->keyType, key->fingerprint);
      if (!stdinIsTerminal()) {
        return fail(fmt::format("{}\nNothing was sent to it. Check the fingerprint with the "
                                "server's administrator (ssh-keygen -l), then trust it on a "
                                "terminal or with {}",
                                what, kAcceptNewHostKeys),
                    ErrorKind::HostKey);
      }
      fmt::print(stderr, "{}\n", what);
      if (!confirm("Is this the server's key? Trust it and log in?")) {
        return fail(fmt::format("the host key of the {} ({}) was not trusted; nothing was sent "
                                "to it",
                                label, address),
                    ErrorKind::HostKey);
      }
      by = "the operator";
    } else {
      fmt::print(stderr,
                 "The host key of the {} ({}) met for the first time is trusted ({}): {} {}\n",
                 label, address, by, key->keyType, key->fingerprint);
    }
    if (auto st = ssh::replaceHostKey(address, key->keyType, key->keyBase64); !st) {
      return fail(st.error());
    }
    known.insert(address);
    trusted.push_back({label, address, key->keyType, key->fingerprint, by});
  }
  return trusted;
}

}  // namespace tesk::app::cli
