// The version rule that tells the CM's container layout (database and services in containers)
// from its host layout. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace tesk::ipchange {

// True when the version is at least 87.18.0.46. The first four dot-separated parts are compared
// in order as signed 64-bit decimals; a part that cannot be read, or fewer than four parts, gives
// false. Parts after the one that decides are never read.
bool IsDockerDeployment(std::string_view version);

}  // namespace tesk::ipchange
