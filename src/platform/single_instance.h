// One page window's program per user: the first start that shows the page in a window holds a
// name of its own; a later start hands it a request to show its window again and ends, instead
// of serving a second page beside it. Declared without naming a system; single_instance_win32.cpp
// and single_instance_posix.cpp implement it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace tesk {

// Held by the first start for as long as it serves; releasing it (destroying it) lets the next
// start be the first. Not copied or moved; destroyed on the thread that made it.
class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
};

// What a start found (claimOrAskFirst).
struct InstanceStart {
  // Set when this start is the first: it holds the name until this is destroyed.
  std::unique_ptr<InstanceClaim> claim;
  // True when another start holds the name and answered that it showed its window again.
  bool askedFirst = false;
};

// Claims `name` for this user (and, on Windows, this logon session), or, when another start
// holds it, asks that one to show its window and waits up to a few seconds for its answer. Each
// time a later start asks, `onAsked` is called on a thread of the claim's own, one call at a
// time, until the claim is destroyed. An error when the name is held but its holder did not
// answer, or when the system refused.
//
// On Windows this is a mutex and a named pipe of the user's own. Elsewhere the page's window is
// the Qt window, and `serve --app` a developer's and the tests' door, of which several run side by
// side: every start is the first there.
Result<InstanceStart> claimOrAskFirst(std::string_view name, std::function<void()> onAsked);

}  // namespace tesk
