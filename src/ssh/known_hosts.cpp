#include "ssh/known_hosts.h"

#include <libssh/libssh.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "core/log.h"
#include "core/platform.h"

namespace tesk::ssh {
namespace {

std::filesystem::path absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  std::filesystem::path p(v);
  return p.is_absolute() ? p : std::filesystem::path();
}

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

}  // namespace

Result<std::filesystem::path> knownHostsPath() {
  if (const char* p = std::getenv("TESK_KNOWN_HOSTS"); p && *p) return std::filesystem::path(p);
  std::filesystem::path base = absoluteEnv("XDG_CONFIG_HOME");
  if (base.empty()) {
    if (auto home = absoluteEnv("HOME"); !home.empty()) base = home / ".config";
  }
  if (base.empty()) {
    return fail("no private place for the SSH known-hosts store: set HOME (or TESK_KNOWN_HOSTS)",
                ErrorKind::HostKey);
  }
  return base / "tesk-ipchange" / "known_hosts";
}

Status checkHostKey(const std::string& address, const std::string& keyType,
                    const std::string& keyBase64) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto path = knownHostsPath();
  if (!path) return fail(path.error());
  const auto unsafe = [&](const Error& cause) {
    return fail(fmt::format("cannot use the SSH known-hosts store {}: {}", path->string(), cause.text()),
                ErrorKind::HostKey);
  };
  if (auto st = ensurePrivateDirectory(path->parent_path()); !st) return unsafe(st.error());
  // Held from the read to the replacement, so that a record another process adds meanwhile is
  // not lost under ours.
  auto fd = openLockedPrivateFile(*path);
  if (!fd) return unsafe(fd.error());
  struct Unlock {
    int fd;
    ~Unlock() { closeFile(fd); }
  } unlock{*fd};
  auto text = readAll(*fd);
  if (!text) return unsafe(text.error());

  std::istringstream lines(*text);
  std::string line;
  std::string kept;
  int dropped = 0;
  while (std::getline(lines, line)) {
    auto record = parseRecord(line);
    if (!record) {
      if (line.find_first_not_of(" \t\r") != std::string::npos) ++dropped;
      continue;
    }
    if (record->address == address) {
      if (record->type == keyType && record->key == keyBase64) return {};
      return fail(fmt::format("host key verification failed: the host key of {} has changed "
                              "(recorded {} key, server offered {} key); if the server was "
                              "reinstalled, remove its line from {}",
                              address, record->type, keyType, path->string()),
                  ErrorKind::HostKey);
    }
    kept += recordLine(*record);
  }

  // A key this store could not read back would pass as a first use on every connection.
  if (!isWholeKey(keyType, keyBase64)) {
    return fail(fmt::format("cannot record the host key of {}: the server offered a {} key "
                            "that is not a whole public key",
                            address, keyType),
                ErrorKind::HostKey);
  }
  // Damaged lines are left out of the new store: they hold no key, and keeping them would only
  // make the file look as if it vouched for a server it does not.
  if (dropped > 0) {
    TESK_LOG("SSH known-hosts store {}: {} damaged line(s) left out", path->string(), dropped);
  }
  kept += recordLine(Record{address, keyType, keyBase64});
  if (auto st = replacePrivateFile(*path, kept); !st) {
    return fail(fmt::format("cannot record the host key of {} in {}: {}", address, path->string(),
                            st.error().text()),
                ErrorKind::HostKey);
  }
  return {};
}

}  // namespace tesk::ssh
