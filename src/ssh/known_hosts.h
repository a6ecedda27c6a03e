// The per-user store of SSH host keys, keyed by the address text that was dialled ("host:port").
// The first key seen for an address is recorded; a different key later is refused.
// Thread-safe within the process; processes hold a lock on the store while they read and
// replace it, so concurrent programs keep each other's records.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace tesk::ssh {

// TESK_KNOWN_HOSTS if set, else tesk-ipchange/known_hosts under $XDG_CONFIG_HOME, or under
// ~/.config. Never a shared directory: with none of these set (or only relative ones), there is
// no private place for the store and this fails.
Result<std::filesystem::path> knownHostsPath();

// `keyType` and `keyBase64` describe the key the server offered. The store is opened without
// following links and only if this user alone can change it; otherwise the connection is refused.
// A line of the store that does not hold a whole key (one cut short by a full disk or a crash)
// is no record: it is neither compared with the offered key nor kept when the store is next
// written. A new record replaces the whole store (a new file renamed over the old), so a failed
// write leaves the old store intact rather than a cut line.
Status checkHostKey(const std::string& address, const std::string& keyType,
                    const std::string& keyBase64);

}  // namespace tesk::ssh
