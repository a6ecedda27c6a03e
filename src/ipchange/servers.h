// The server rule: which of the four server records a step's server name picks, also as the
// step course asks for it. Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "ipchange/records.h"
#include "ssh/server_config.h"
#include "workflow/step_course.h"

namespace tesk::ipchange {

// "Hub", "SBC" and "Proxy" (exactly so) name their records; anything else, including an empty
// name or a lower-case spelling, is the CM.
const ssh::ServerConfig& serverConfigFor(const IPChangeConfig& cfg, std::string_view server);

// The rule above as the step course's resolver; every name leads to a record. `cfg` must
// outlive what this returns.
workflow::ServerResolver serversOf(const IPChangeConfig& cfg);

}  // namespace tesk::ipchange
