#include "desktop/remote_debugging.h"

#include <cstdlib>
#include <sstream>
#include <string_view>

namespace tesk::desktop {

namespace {

// Chromium takes a switch with one dash or two and any value after "="; every switch of the
// remote-debugging family either opens the port or tunes one that is open.
bool isRemoteDebuggingSwitch(std::string_view arg) {
  // A flag quoted inside the variable's text still counts.
  while (!arg.empty() && (arg.front() == '"' || arg.front() == '\'')) arg.remove_prefix(1);
  if (arg.starts_with("--")) {
    arg.remove_prefix(2);
  } else if (arg.starts_with("-")) {
    arg.remove_prefix(1);
  } else {
    return false;
  }
  return arg.starts_with("remote-debugging-");
}

}  // namespace

std::optional<std::string> remoteDebuggingRequest(int argc, const char* const* argv) {
  if (std::getenv("QTWEBENGINE_REMOTE_DEBUGGING") != nullptr) {
    return std::string("QTWEBENGINE_REMOTE_DEBUGGING in the environment");
  }
  if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"); flags != nullptr) {
    std::istringstream words{std::string(flags)};
    for (std::string word; words >> word;) {
      if (isRemoteDebuggingSwitch(word)) return word + " in QTWEBENGINE_CHROMIUM_FLAGS";
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (isRemoteDebuggingSwitch(argv[i])) return std::string(argv[i]) + " on the command line";
  }
  return std::nullopt;
}

}  // namespace tesk::desktop
