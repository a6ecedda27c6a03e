#include "ssh/known_hosts.h"

#include <libssh/libssh.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/files.h"

namespace tesk::ssh {
namespace {

struct Record {
  std::string address, type, key;
};

// True when `keyBase64` is a whole public key of type `keyType`. A key cut anywhere fails this:
// its base64 text or the length-prefixed fields inside it come up short.
bool isWholeKey(const std::string& keyType, const std::string& keyBase64) {
  const ssh_keytypes_e type = ssh_key_type_from_name(keyType.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN || keyBase64.empty()) return false;
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_pubkey_base64(keyBase64.c_str(), type, &key);
  ssh_key_free(key);
  return rc == SSH_OK;
}

// The record a line holds: its first three fields when the third is a whole key. Only these are
// ever compared with an offered key; anything after them is a remnant of a damaged write.
std::optional<Record> parseRecord(const std::string& line) {
  std::istringstream fields(line);
  Record r;
  if (!(fields >> r.address >> r.type >> r.key)) return std::nullopt;
  if (!isWholeKey(r.type, r.key)) return std::nullopt;
  return r;
}

std::string recordLine(const Record& r) { return r.address + ' ' + r.type + ' ' + r.key + '\n'; }

// Checks and edits of the store within this process take turns; other processes wait on the
// file's lock.
std::mutex& storeMutex() {
  static std::mutex mu;
  return mu;
}

thread_local HostKeyWatch* tCurrentWatch = nullptr;
std::atomic<FirstUse> gFirstUse{FirstUse::Record};

Error unusable(const std::filesystem::path& path, const Error& cause) {
  return Error(
      fmt::format("cannot use the SSH known-hosts store {}: {}", utf8Path(path), cause.text()),
      ErrorKind::HostKey);
}

// The store as read under its lock: its whole records in order, and how many damaged lines
// were passed over.
struct Loaded {
  std::filesystem::path path;
  std::vector<Record> records;
  int dropped = 0;
};

std::string storeText(const std::vector<Record>& records) {
  std::string text;
  for (const auto& r : records) text += recordLine(r);
  return text;
}

void parseStore(const std::string& text, Loaded& out) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (auto record = parseRecord(line)) {
      out.records.push_back(std::move(*record));
    } else if (line.find_first_not_of(" \t\r") != std::string::npos) {
      ++out.dropped;
    }
  }
}

// Runs `edit` on the store's records with the store locked from the read to the replacement, so
// that a record another process adds meanwhile is not lost under ours. `edit` answers whether
// the records are to be written back (the store replaced whole); errors it returns are passed on.
Status withLockedStore(const std::function<Result<bool>(Loaded&)>& edit) {
  std::lock_guard lock(storeMutex());
  auto path = knownHostsPath();
  if (!path) return fail(path.error());
  if (auto st = ensurePrivateDirectory(path->parent_path()); !st)
    return fail(unusable(*path, st.error()));
  // The lock is taken on a file of its own beside the store, never replaced, so the store itself
  // is closed when its new content takes the name (Windows refuses to rename over an open file).
  std::filesystem::path lockPath = *path;
  lockPath += ".lock";
  auto fd = openLockedPrivateFile(lockPath);
  if (!fd) return fail(unusable(*path, fd.error()));
  struct Unlock {
    int fd;
    ~Unlock() { closeFile(fd); }
  } unlock{*fd};
  auto text = readPrivateFile(*path);
  if (!text) return fail(unusable(*path, text.error()));
  Loaded loaded{*path, {}, 0};
  if (*text) parseStore(**text, loaded);
  auto write = edit(loaded);
  if (!write) return fail(write.error());
  if (!*write) return {};
  // Damaged lines are left out of the new store: they hold no key, and keeping them would only
  // make the file look as if it vouched for a server it does not.
  if (loaded.dropped > 0) {
    TESK_LOG("SSH known-hosts store {}: {} damaged line(s) left out", path->string(),
             loaded.dropped);
  }
  if (auto st = replacePrivateFile(*path, storeText(loaded.records)); !st) {
    return fail(fmt::format("cannot write the SSH known-hosts store {}: {}", path->string(),
                            st.error().text()),
                ErrorKind::HostKey);
  }
  return {};
}

std::string fingerprintOrEmpty(const std::string& type, const std::string& key) {
  auto fp = fingerprintOf(type, key);
  return fp ? *fp : std::string();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const HostKeyCheck& c) {
  j = nlohmann::ordered_json::object();
  j["address"] = c.address;
  j["status"] = c.status;
  j["keyType"] = c.keyType;
  j["fingerprint"] = c.fingerprint;
  if (!c.recordedKeyType.empty()) j["recordedKeyType"] = c.recordedKeyType;
  if (!c.recordedFingerprint.empty()) j["recordedFingerprint"] = c.recordedFingerprint;
}

void from_json(const nlohmann::ordered_json& j, HostKeyCheck& c) {
  c = HostKeyCheck{};
  const auto get = [&](const char* key, std::string& into) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) it->get_to(into);
  };
  get("address", c.address);
  get("status", c.status);
  get("keyType", c.keyType);
  get("fingerprint", c.fingerprint);
  get("recordedKeyType", c.recordedKeyType);
  get("recordedFingerprint", c.recordedFingerprint);
}

void setFirstUse(FirstUse rule) { gFirstUse.store(rule); }
FirstUse firstUse() { return gFirstUse.load(); }

HostKeyWatch::HostKeyWatch() : outer_(tCurrentWatch) { tCurrentWatch = this; }

HostKeyWatch::HostKeyWatch(FirstUse rule) : outer_(tCurrentWatch), rule_(rule) {
  tCurrentWatch = this;
}

HostKeyWatch::HostKeyWatch(std::string probeAddress)
    : outer_(tCurrentWatch), probe_(std::move(probeAddress)) {
  tCurrentWatch = this;
}

HostKeyWatch::~HostKeyWatch() { tCurrentWatch = outer_; }

const HostKeyCheck* HostKeyWatch::find(const std::string& address) const {
  for (auto it = checks_.rbegin(); it != checks_.rend(); ++it) {
    if (it->address == address) return &*it;
  }
  return nullptr;
}

Result<std::string> fingerprintOf(const std::string& keyType, const std::string& keyBase64) {
  const ssh_keytypes_e type = ssh_key_type_from_name(keyType.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN || keyBase64.empty()) {
    return fail(fmt::format("not a whole {} public key", keyType), ErrorKind::InvalidInput);
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(keyBase64.c_str(), type, &key) != SSH_OK) {
    ssh_key_free(key);
    return fail(fmt::format("not a whole {} public key", keyType), ErrorKind::InvalidInput);
  }
  unsigned char* hash = nullptr;
  size_t len = 0;
  const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  ssh_key_free(key);
  if (rc != SSH_OK) return fail("cannot compute the key's fingerprint", ErrorKind::Other);
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return fail("cannot compute the key's fingerprint", ErrorKind::Other);
  std::string out = text;
  ssh_string_free_char(text);
  return out;
}

std::string jumpedHostKeyAddress(const std::string& jump, const std::string& target) {
  return jump + "/" + target;
}

Result<std::filesystem::path> knownHostsPath() {
  auto path = settingOrUserPath("TESK_KNOWN_HOSTS", UserFolder::Config,
                                std::filesystem::path("tesk-ipchange") / "known_hosts",
                                "the SSH known-hosts store");
  // Without a store no key can be trusted: the failure is the host key's.
  if (!path) return fail(Error(path.error().text(), ErrorKind::HostKey));
  return path;
}

Status checkHostKey(const std::string& address, const std::string& keyType,
                    const std::string& keyBase64) {
  HostKeyWatch* watch = tCurrentWatch;
  HostKeyCheck seen{address, "", keyType,  fingerprintOrEmpty(keyType, keyBase64),
                    "",      "", keyBase64};
  if (watch != nullptr && !watch->probe_.empty() && watch->probe_ == address) {
    seen.status = "offered";
    watch->checks_.push_back(seen);
    // Read, never trusted: ending here keeps the password from a server nobody vouched for.
    return fail(fmt::format("host key of {} read without trusting it ({} {})", address, keyType,
                            seen.fingerprint),
                ErrorKind::HostKey);
  }
  const auto note = [&](std::string status) {
    seen.status = std::move(status);
    if (watch != nullptr) watch->checks_.push_back(seen);
  };
  const auto changed = [&](const Record& record, const std::string& recordedAs) -> Status {
    seen.recordedKeyType = record.type;
    seen.recordedFingerprint = fingerprintOrEmpty(record.type, record.key);
    note("changed");
    return fail(
        fmt::format("host key verification failed: the host key of {} has changed "
                    "(recorded {} key {}, server offered {} key {}); if the server was "
                    "reinstalled or the address now belongs to another server, replace "
                    "the recorded key after checking the offered fingerprint",
                    recordedAs, record.type, seen.recordedFingerprint, keyType, seen.fingerprint),
        ErrorKind::HostKey);
  };
  // What older versions recorded a jumped server under: the target's address alone.
  const size_t slash = address.find('/');
  const std::string legacy = slash == std::string::npos ? "" : address.substr(slash + 1);
  return withLockedStore([&](Loaded& store) -> Result<bool> {
    for (const auto& record : store.records) {
      if (record.address != address) continue;
      if (record.type == keyType && record.key == keyBase64) {
        note("known");
        return false;
      }
      if (auto st = changed(record, address); !st) return fail(st.error());
    }
    if (!legacy.empty()) {
      for (auto it = store.records.begin(); it != store.records.end(); ++it) {
        if (it->address != legacy) continue;
        if (it->type != keyType || it->key != keyBase64) {
          if (auto st = changed(*it, legacy); !st) return fail(st.error());
        }
        // The old record vouches for this key: it moves to the jumped address, so that another
        // cluster's server at the same private address is not measured against it.
        it->address = address;
        TESK_LOG("SSH known-hosts store: the key of {} is now recorded as {}", legacy, address);
        note("known");
        return true;
      }
    }
    // A key this store could not read back would pass as a first use on every connection.
    if (!isWholeKey(keyType, keyBase64)) {
      return fail(fmt::format("cannot record the host key of {}: the server offered a {} key "
                              "that is not a whole public key",
                              address, keyType),
                  ErrorKind::HostKey);
    }
    if (watch != nullptr && watch->rule_ == FirstUse::Confirm) {
      note("unknown");
      return fail(fmt::format("the host key of {} is not trusted yet: the server offered the {} "
                              "key {}; nothing was sent to it. Trust the key once its "
                              "fingerprint is confirmed as the server's",
                              address, keyType, seen.fingerprint),
                  ErrorKind::HostKey);
    }
    store.records.push_back(Record{address, keyType, keyBase64});
    note("new");
    return true;
  });
}

Result<std::vector<KnownHost>> listKnownHosts() {
  std::lock_guard lock(storeMutex());
  auto path = knownHostsPath();
  if (!path) return fail(path.error());
  auto text = readPrivateFile(*path);
  if (!text) return fail(unusable(*path, text.error()));
  std::vector<KnownHost> out;
  if (!*text) return out;
  Loaded loaded{*path, {}, 0};
  parseStore(**text, loaded);
  for (const auto& r : loaded.records) {
    out.push_back(KnownHost{r.address, r.type, r.key, fingerprintOrEmpty(r.type, r.key)});
  }
  return out;
}

Result<bool> forgetHostKey(const std::string& address) {
  {
    // No store yet: nothing to forget, and no reason to create one.
    auto path = knownHostsPath();
    if (!path) return fail(path.error());
    auto text = readPrivateFile(*path);
    if (!text) return fail(unusable(*path, text.error()));
    if (!*text) return false;
  }
  bool removed = false;
  auto st = withLockedStore([&](Loaded& store) -> Result<bool> {
    const auto before = store.records.size();
    std::erase_if(store.records, [&](const Record& r) { return r.address == address; });
    removed = store.records.size() != before;
    return removed;
  });
  if (!st) return fail(st.error());
  return removed;
}

Status replaceHostKey(const std::string& address, const std::string& keyType,
                      const std::string& keyBase64) {
  if (!isWholeKey(keyType, keyBase64)) {
    return fail(fmt::format("cannot record the host key of {}: not a whole {} public key", address,
                            keyType),
                ErrorKind::HostKey);
  }
  return withLockedStore([&](Loaded& store) -> Result<bool> {
    // The record keeps its place; any further one for the address (a hand-edited store) goes.
    std::vector<Record> kept;
    bool placed = false;
    for (auto& r : store.records) {
      if (r.address != address) {
        kept.push_back(std::move(r));
      } else if (!placed) {
        kept.push_back(Record{address, keyType, keyBase64});
        placed = true;
      }
    }
    store.records = std::move(kept);
    if (!placed) store.records.push_back(Record{address, keyType, keyBase64});
    return true;
  });
}

}  // namespace tesk::ssh
