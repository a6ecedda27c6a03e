// Where OpenGL cannot draw the web view (no GLX on a virtual display, VNC or remote X, a VM
// whose only OpenGL is a software rasteriser) the window stays an empty rectangle: the engine
// fails to make its GPU context and Qt Quick's OpenGL scene draws nothing. Such a display is
// recognised before the web view exists and the whole view is drawn in software instead.
// GUI thread; after the QApplication exists and before the first web view or profile.
#pragma once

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

}  // namespace tesk::desktop
