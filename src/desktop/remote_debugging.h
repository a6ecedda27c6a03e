// The web engine opens a DevTools port into the page (the form with its passwords, the bridge
// to every operation) when asked by its environment or command line, and any local user can
// connect to it. The window refuses to start when such a request is present.
// Qt-free; safe to call before anything else in main.
#pragma once

#include <optional>
#include <string>

namespace tesk::desktop {

// What asks for remote debugging, as the operator would find it ("QTWEBENGINE_REMOTE_DEBUGGING
// in the environment", "--remote-debugging-port=9222 on the command line", ...), or nothing.
// Looks at QTWEBENGINE_REMOTE_DEBUGGING, at the flags in QTWEBENGINE_CHROMIUM_FLAGS and at argv.
std::optional<std::string> remoteDebuggingRequest(int argc, const char* const* argv);

}  // namespace tesk::desktop
