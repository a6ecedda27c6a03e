#include "desktop/software_drawing.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>
#include <array>
#include <chrono>
#include <cstring>
#include <string_view>

#include "desktop/engine_flags.h"
#include "platform/process.h"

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

// How long the copy may take to make its context: far more than a display ever needs, short
// enough that a display that never answers still lets the window start (and fail as it does).
constexpr auto kLookLimit = std::chrono::seconds(10);

constexpr char kOpenGlServes[] = "opengl";
constexpr char kSoftwarePrefix[] = "software:";

// Whether Qt's X11 OpenGL integration was switched off here for the QApplication's start.
bool glIntegrationHeld = false;

// In the copy: Qt's own start, then the same look the window takes when told to.
std::string lookAtDisplay(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const std::optional<std::string> reason = softwareDrawingReason(false);
  return reason ? kSoftwarePrefix + *reason : std::string(kOpenGlServes);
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

std::expected<std::optional<std::string>, std::string> softwareDrawingReasonBeforeStart(
    bool asked, int argc, char** argv) {
  if (asked || qEnvironmentVariable("QT_QUICK_BACKEND") == QLatin1String("software")) {
    return softwareDrawingReason(asked);
  }
  if (const int threads = threadCount(); threads != 1) {
    return std::unexpected(threads == 0
                               ? std::string("its threads cannot be counted")
                               : "it already runs " + std::to_string(threads) + " threads");
  }
  auto copy = askCopyOfProcess([&] { return lookAtDisplay(argc, argv); }, kLookLimit);
  if (!copy) return std::unexpected(copy.error().text());
  const std::string& answer = copy->text;
  if (copy->late) return std::unexpected(std::string("the look at the display took too long"));
  if (answer == kOpenGlServes) return std::nullopt;
  if (answer.starts_with(kSoftwarePrefix)) return answer.substr(std::strlen(kSoftwarePrefix));
  if (copy->signal != 0) {
    return std::unexpected("the look at the display ended with signal " +
                           std::to_string(copy->signal));
  }
  return std::unexpected(std::string("the look at the display gave no answer"));
}

void drawInSoftwareFromStart() {
  drawInSoftware();
  if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    glIntegrationHeld = true;
  }
}

void softwareDrawingStarted() {
  // Read when the QApplication connects to the display; programs the window starts keep the
  // environment it was given.
  if (glIntegrationHeld) qunsetenv("QT_XCB_GL_INTEGRATION");
  glIntegrationHeld = false;
}

void drawInSoftware() {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  constexpr std::string_view kNoGpu[] = {"--disable-gpu"};
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
          QByteArray::fromStdString(
              withEngineSwitches(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString(), kNoGpu)));
}

}  // namespace tesk::desktop
