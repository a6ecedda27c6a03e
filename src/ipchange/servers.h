// The server rule: which of the four server records a step's server name picks. A pure
// function; safe from any thread.
#pragma once

#include <string_view>

#include "ipchange/records.h"
#include "ssh/server_config.h"

namespace tesk::ipchange {

// "Hub", "SBC" and "Proxy" (exactly so) name their records; anything else, including an empty
// name or a lower-case spelling, is the CM.
const ssh::ServerConfig& serverConfigFor(const IPChangeConfig& cfg, std::string_view server);

}  // namespace tesk::ipchange
