#include "desktop/software_drawing.h"

#include <QByteArray>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>
#include <array>
#include <string_view>

#include "desktop/engine_flags.h"

namespace tesk::desktop {

namespace {

// Renderers that rasterise on the processor: the engine refuses them for its GPU work, and the
// view then stays blank even though a context can be made.
constexpr std::array<std::string_view, 5> kSoftwareRasterisers = {
    "llvmpipe", "softpipe", "swrast", "software rasterizer", "gdi generic"};

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

}  // namespace

std::optional<std::string> softwareDrawingReason(bool asked) {
  if (asked) return std::string("asked for by ") + kSoftwareRenderingSwitch;
  // Qt Quick already draws in software when told so through its own setting.
  if (qEnvironmentVariable("QT_QUICK_BACKEND") == QLatin1String("software")) return std::nullopt;

  QOpenGLContext context;
  if (!context.create()) return std::string("the display offers no OpenGL context");
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) {
    return std::string("an OpenGL context cannot be made current on the display");
  }
  const auto* renderer =
      reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  std::string name = renderer != nullptr ? renderer : "";
  context.doneCurrent();
  if (name.empty()) return std::string("the display's OpenGL names no renderer");
  const std::string low = lowered(name);
  for (std::string_view rasteriser : kSoftwareRasterisers) {
    if (low.find(rasteriser) != std::string::npos) {
      return "the display's OpenGL is the software rasteriser " + name;
    }
  }
  return std::nullopt;
}

void drawInSoftware() {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  constexpr std::string_view kNoGpu[] = {"--disable-gpu"};
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
          QByteArray::fromStdString(
              withEngineSwitches(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString(), kNoGpu)));
}

}  // namespace tesk::desktop
