// The web engine's command line. Qt WebEngine reads it from QTWEBENGINE_CHROMIUM_FLAGS when that
// variable is set (even empty), and otherwise from the program's arguments after
// --webEngineArgs. The window adds its own switches to whichever the operator used, through the
// variable; a switch the operator already gave is left as the operator gave it.
// Before the QApplication exists (the engine reads the variable when its first profile is made).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::desktop {

// The switches the window always gives the engine, to keep its idle memory small:
// --no-unsandboxed-zygote: no second, unsandboxed zygote. It only forks processes that set up
// a sandbox of their own (GPU, network and the like), and the GPU and the network run in the
// program's own process in Qt WebEngine; such a process, if one is ever needed, is started
// directly instead. The renderer's zygote and its sandbox stay as they are.
// --renderer-process-limit=1: the window shows one page; every page it ever opens shares one
// renderer rather than starting another.
inline constexpr std::string_view kLeanEngineSwitches[] = {"--no-unsandboxed-zygote",
                                                           "--renderer-process-limit=1"};

// Splits flags the way Qt WebEngine splits QTWEBENGINE_CHROMIUM_FLAGS: at spaces, with text in
// double quotes kept together and the quotes themselves dropped.
std::vector<std::string> splitEngineFlags(std::string_view flags);

// `flags` with each of `switches` appended whose name (the text before "=", leading dashes
// aside) does not already appear in `flags`.
std::string withEngineSwitches(std::string flags, std::span<const std::string_view> switches);

// The operator's engine flags as the text of QTWEBENGINE_CHROMIUM_FLAGS: the variable when it
// is set, otherwise the arguments after --webEngineArgs (each one with a space quoted).
std::string operatorEngineFlags(int argc, const char* const* argv);

// Sets QTWEBENGINE_CHROMIUM_FLAGS to the operator's flags with `switches` added as above.
void addEngineSwitches(int argc, const char* const* argv,
                       std::span<const std::string_view> switches);

}  // namespace tesk::desktop
