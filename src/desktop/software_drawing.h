// Where OpenGL cannot draw the web view (no GLX on a virtual display, VNC or remote X, a VM
// whose only OpenGL is a software rasteriser) the window stays an empty rectangle: the engine
// fails to make its GPU context and Qt Quick's OpenGL scene draws nothing. Such a display is
// recognised before the web view exists and the whole view is drawn in software instead.
// GUI thread. softwareDrawingReasonBeforeStart and drawInSoftwareFromStart before the
// QApplication exists; softwareDrawingReason and drawInSoftware after it exists and before the
// first web view or profile.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace tesk::desktop {

// The command-line switch that asks for software drawing whatever the display offers.
inline constexpr char kSoftwareRenderingSwitch[] = "--software-rendering";

// Why the view must be drawn in software on this display, or nothing when its OpenGL serves.
// `asked`: the operator gave the switch.
std::optional<std::string> softwareDrawingReason(bool asked);

// Qt Quick's software scene graph for the view, and the engine's compositing without the GPU.
void drawInSoftware();

// The same answer, found out before the QApplication exists: a short-lived copy of this process
// (forked while it still has a single thread) makes the OpenGL context and tells. Whatever
// OpenGL driver that loads stays out of the window's own process, which matters where the view
// is drawn in software anyway: Mesa's software rasteriser alone maps some 50 MiB of code.
// `argv` as the QApplication will get it. An error says why it could not be found out so
// (more than one thread already, the copy died or took too long); then ask
// softwareDrawingReason once the QApplication exists.
std::expected<std::optional<std::string>, std::string> softwareDrawingReasonBeforeStart(
    bool asked, int argc, char** argv);

// drawInSoftware() before the QApplication exists, which also keeps Qt itself from loading an
// OpenGL driver on X11 (unless the operator chose Qt's OpenGL integration there). Call
// softwareDrawingStarted() once the QApplication exists.
void drawInSoftwareFromStart();
void softwareDrawingStarted();

}  // namespace tesk::desktop
