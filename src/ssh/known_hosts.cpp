#include "ssh/known_hosts.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace tesk::ssh {

std::filesystem::path knownHostsPath() {
  if (const char* p = std::getenv("TESK_KNOWN_HOSTS"); p && *p) return p;
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::filesystem::path(h) / ".config";
  } else if (const char* a = std::getenv("APPDATA"); a && *a) {
    base = a;
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / "tesk-ipchange" / "known_hosts";
}

Status checkHostKey(const std::string& address, const std::string& keyType,
                    const std::string& keyBase64) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const auto path = knownHostsPath();
  {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string addr, type, key;
      if (!(fields >> addr >> type >> key) || addr != address) continue;
      if (type == keyType && key == keyBase64) return {};
      return fail(fmt::format("host key verification failed: the host key of {} has changed "
                              "(recorded {} key, server offered {} key); if the server was "
                              "reinstalled, remove its line from {}",
                              address, type, keyType, path.string()),
                  ErrorKind::HostKey);
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::app);
  out << address << ' ' << keyType << ' ' << keyBase64 << '\n';
  out.flush();
  if (!out) {
    return fail(fmt::format("cannot record the host key of {} in {}", address, path.string()),
                ErrorKind::HostKey);
  }
  return {};
}

}  // namespace tesk::ssh
