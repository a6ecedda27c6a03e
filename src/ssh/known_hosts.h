// The per-user store of SSH host keys, keyed by the address text that was dialled ("host:port");
// a server reached through a jump host by the jump host's and its own ("jump:port/host:port").
// The first key seen for an address is recorded; a different key later is refused, until the
// operator replaces the record (after confirming the new key's fingerprint) or forgets it.
// Thread-safe within the process; processes hold a lock on the store while they read and
// replace it, so concurrent programs keep each other's records.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tesk::ssh {

// The store's key for `target` ("host:port") reached through the jump host `jump` ("host:port"):
// "jump/target". The same private address behind two jump hosts is two servers.
std::string jumpedHostKeyAddress(const std::string& jump, const std::string& target);

// TESK_KNOWN_HOSTS (an absolute path) if set, else tesk-ipchange/known_hosts under
// $XDG_CONFIG_HOME, or under ~/.config. Never a shared directory nor one relative to wherever the
// program was started: a relative TESK_KNOWN_HOSTS, or none of these set (or only relative ones),
// leaves no private place for the store and this fails.
Result<std::filesystem::path> knownHostsPath();

// The key's SHA-256 fingerprint as `ssh-keygen -l` prints it: "SHA256:" and the unpadded base64
// of the digest of the key blob. Fails when `keyBase64` is not a whole key of type `keyType`.
Result<std::string> fingerprintOf(const std::string& keyType, const std::string& keyBase64);

// How a key met for the first time is taken: recorded at once and trusted from then on (as
// ssh's accept-new), or refused unrecorded, before any password goes out, until the operator has
// seen its fingerprint and confirmed it (replaceHostKey). A watch made with `Confirm` refuses
// first uses met inside it; everywhere else a first use is recorded. The process's rule says
// which the connection test makes (connection_check.h): `Record` until a door that faces an
// operator says otherwise. Safe to read and set from several threads.
enum class FirstUse { Record, Confirm };
void setFirstUse(FirstUse rule);
FirstUse firstUse();

// What one host-key check found: `status` is "new" (first use, now recorded), "unknown" (first
// use refused unrecorded: the rule is FirstUse::Confirm), "known" (the recorded key), "changed"
// (refused: the store holds another key for the address) or "offered" (read by a probing watch,
// the store not consulted). The recorded key's fields are set only
// for "changed".
struct HostKeyCheck {
  std::string address;
  std::string status;
  std::string keyType;
  std::string fingerprint;
  std::string recordedKeyType;
  std::string recordedFingerprint;
  // The offered key itself, for recording it once confirmed; not part of the JSON form.
  std::string keyBase64;
};

// Keys in field order; the recorded key's two keys left out when empty.
void to_json(nlohmann::ordered_json& j, const HostKeyCheck& c);
void from_json(const nlohmann::ordered_json& j, HostKeyCheck& c);

// Collects the host-key checks made on the creating thread while it lives. Connecting (the jump
// host's and the target's handshakes included) happens on the calling thread, so a watch around
// an executor factory call sees every key that call met, in order, and can say what a refusal was
// about without reading its text. With `probeAddress`, a check of that address records the
// offered key and then refuses it without consulting the store, so the connection ends before
// any password is sent: the way to read what a server offers without trusting it. Watches nest;
// the innermost one collects. Not shared between threads.
class HostKeyWatch {
 public:
  HostKeyWatch();
  explicit HostKeyWatch(FirstUse rule);
  explicit HostKeyWatch(std::string probeAddress);
  ~HostKeyWatch();
  HostKeyWatch(const HostKeyWatch&) = delete;
  HostKeyWatch& operator=(const HostKeyWatch&) = delete;

  const std::vector<HostKeyCheck>& checks() const { return checks_; }
  // The last check of `address`, or null.
  const HostKeyCheck* find(const std::string& address) const;

 private:
  friend Status checkHostKey(const std::string&, const std::string&, const std::string&);
  HostKeyWatch* outer_;
  std::string probe_;
  FirstUse rule_ = FirstUse::Record;
  std::vector<HostKeyCheck> checks_;
};

// `keyType` and `keyBase64` describe the key the server offered. The store is opened without
// following links and only if this user alone can change it; otherwise the connection is refused.
// A line of the store that does not hold a whole key (one cut short by a full disk or a crash)
// is no record: it is neither compared with the offered key nor kept when the store is next
// written. A new record replaces the whole store (a new file renamed over the old), so a failed
// write leaves the old store intact rather than a cut line.
// A jumped address ("jump/target") with no record of its own reads the record a store of older
// versions kept under the target alone: the same key there is moved to the jumped address (and
// counts as known); another key there is refused as changed, since nothing tells which jump
// host it was met behind.
Status checkHostKey(const std::string& address, const std::string& keyType,
                    const std::string& keyBase64);

// One record of the store, in the store's order.
struct KnownHost {
  std::string address;
  std::string keyType;
  std::string keyBase64;
  std::string fingerprint;
};

// The store's records; none when it does not exist yet (it is not created).
Result<std::vector<KnownHost>> listKnownHosts();
// Removes the record of `address`: true when there was one. Under the store's lock, the store
// replaced whole.
Result<bool> forgetHostKey(const std::string& address);
// Records `keyType`/`keyBase64` for `address` in place of whatever was recorded, under the
// store's lock, the store replaced whole. Only for a key the operator has confirmed: this is
// what makes a changed server trusted again.
Status replaceHostKey(const std::string& address, const std::string& keyType,
                      const std::string& keyBase64);

}  // namespace tesk::ssh
