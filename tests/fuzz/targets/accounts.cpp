// The accounts file, as read at every login.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/accounts.h"

namespace {
// The initializer runs once, on the first input; later inputs rewrite the same file.
const std::filesystem::path& filePath() {
  static const std::filesystem::path path = [] {
    // The process id keeps runs side by side apart: pid 4242 gets tesk-fuzz-accounts-4242.
    auto dir = std::filesystem::temp_directory_path() /
               ("tesk-fuzz-accounts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    // Kept for the exit, which runs after the statics are gone.
    static const std::string* folder = new std::string(dir.string());
    // Runs on a normal exit only: the driver's signal handlers leave through std::_Exit, which
    // skips it.
    std::atexit([] { std::filesystem::remove_all(*folder); });
    return dir / "accounts.json";
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& path = filePath();
  {
    // Truncating drops a longer previous input's tail, and the block's end closes the stream, so
    // list() reads exactly these bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  (void)tesk::app::AccountStore(path).list();
  return 0;
}
