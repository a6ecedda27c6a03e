#include "ssh/known_hosts.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/platform.h"

namespace tesk::ssh {
namespace {

std::filesystem::path absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  std::filesystem::path p(v);
  return p.is_absolute() ? p : std::filesystem::path();
}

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
  auto fd = openPrivateFile(*path);
  if (!fd) return unsafe(fd.error());
  auto text = readAll(*fd);
  if (!text) {
    closeFile(*fd);
    return unsafe(text.error());
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string addr, type, key;
    if (!(fields >> addr >> type >> key) || addr != address) continue;
    closeFile(*fd);
    if (type == keyType && key == keyBase64) return {};
    return fail(fmt::format("host key verification failed: the host key of {} has changed "
                            "(recorded {} key, server offered {} key); if the server was "
                            "reinstalled, remove its line from {}",
                            address, type, keyType, path->string()),
                ErrorKind::HostKey);
  }
  // One write of the whole line: another process appending at the same time cannot splice in.
  const bool written = writeAll(*fd, address + ' ' + keyType + ' ' + keyBase64 + '\n');
  closeFile(*fd);
  if (!written) {
    return fail(fmt::format("cannot record the host key of {} in {}", address, path->string()),
                ErrorKind::HostKey);
  }
  return {};
}

}  // namespace tesk::ssh
