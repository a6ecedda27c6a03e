// The SSH known-hosts store as read from the user's configuration folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ssh/known_hosts.h"

namespace {
// The first call also points TESK_KNOWN_HOSTS at the scratch file, so the target calls this before
// listKnownHosts().
const std::filesystem::path& storePath() {
  static const std::filesystem::path path = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("tesk-fuzz-known-hosts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    auto file = dir / "known_hosts";
    ::setenv("TESK_KNOWN_HOSTS", file.c_str(), 1);
    // Kept for the exit, which runs after the statics are gone.
    static const std::string* folder = new std::string(dir.string());
    // The lambda can name folder without capturing it because folder is static; atexit takes only
    // a plain function pointer.
    std::atexit([] { std::filesystem::remove_all(*folder); });
    return file;
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& path = storePath();
  {
    // The inner block flushes and closes the file before the store is read; an empty input leaves
    // an empty file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto listed = tesk::ssh::listKnownHosts();
  // Arbitrary bytes may well fail to list, which is no finding; entries that do list have their
  // key fields run through fingerprintOf too.
  if (listed) {
    for (const auto& h : *listed) (void)tesk::ssh::fingerprintOf(h.keyType, h.keyBase64);
  }
  return 0;
}
