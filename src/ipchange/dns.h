// The DNS check of phase 2: whether the CM's, SBC's and Proxy's domains already resolve, on the
// operator's machine and through its own resolver, to their new public IPs. No SSH, no step
// IDs; every failure is reported inside the result. Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/messages.h"
#include "ipchange/records.h"
#include "platform/net.h"
#include "workflow/outcome.h"

namespace tesk::ipchange {

struct DNSCheckResult {
  std::string domain;
  std::string expectedIp;
  std::string resolvedIp;
  bool match = false;
  std::string error;  // left out of the JSON when empty
  // The table's message `error` was made from (core/messages.h); "errorParts" beside it.
  std::vector<Message> errorParts = {};
};

void to_json(nlohmann::ordered_json& j, const DNSCheckResult& v);

// A host-name lookup: the addresses as texts, in the resolver's order; by default the system's
// resolver.
using HostLookup = std::function<Result<std::vector<std::string>>(const std::string&)>;

DNSCheckResult CheckDNSResolution(const std::string& domain, const std::string& expectedIp,
                                  const HostLookup& lookup = net::lookupHost);

// Keys "cm", "sbc", "proxy", each only when that server's domain is not empty.
std::map<std::string, DNSCheckResult> CheckAllDNS(const IPChangeConfig& cfg,
                                                  const HostLookup& lookup = net::lookupHost);

// The check as an item of the change: a success when every domain checked resolves as expected.
workflow::Outcome outcomeOf(const std::map<std::string, DNSCheckResult>& checked);

}  // namespace tesk::ipchange
