// Stand-ins for programs the platform seam starts (browsers, zenity): small sh scripts in a
// scratch folder that becomes the whole PATH for the test, and what they recorded there. POSIX
// only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/env_guard.h"
#include "unit/support/scratch.h"

namespace tesk::testing {

// An executable sh script `name` in `dir` running `body`; the script's own PATH has the system's
// tools, whatever the test set.
inline void writeScript(const std::filesystem::path& dir, const std::string& name,
                        const std::string& body, bool executable = true) {
  const auto path = dir / name;
  spit(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// The lines a script wrote with  printf '%s\0' "$@" > FILE: one entry per argument, as it got it.
inline std::vector<std::string> recordedArgs(const std::filesystem::path& file) {
  std::vector<std::string> args;
  const std::string bytes = slurp(file);
  size_t start = 0;
  for (size_t nul = bytes.find('\0'); nul != std::string::npos; nul = bytes.find('\0', start)) {
    args.push_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

// Waits up to `limit` for `path` to exist (a script started without waiting for it writes it).
inline bool waitForFile(const std::filesystem::path& path,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tesk::testing
