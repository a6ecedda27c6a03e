// Entry of the desktop program: the log, the dispatcher, and the window that shows the page.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QStandardPaths>
#include <QWebEngineProfile>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "app/dispatcher.h"
#include "core/log.h"
#include "core/program_version.h"
#include "desktop/embedded_page.h"
#include "desktop/engine_flags.h"
#include "desktop/fatal_errors.h"
#include "desktop/main_window.h"
#include "desktop/native_dialogs.h"
#include "desktop/quit_signals.h"
#include "desktop/remote_debugging.h"
#include "desktop/software_drawing.h"
#include "platform/process.h"
#include "ssh/executor_pool.h"
#include "ssh/known_hosts.h"

namespace {

// What the operator sees on the console when the window goes.
void sayClosing() {
  std::fputs("正在关闭应用，清理资源...\n", stdout);
  std::fputs("资源清理完成\n", stdout);
  std::fflush(stdout);
}

// A named, on-disk profile: the page's local storage (theme, language, the saved form) has to
// survive a restart. TESK_PROFILE_DIR moves it, so tests never touch the operator's own.
std::unique_ptr<QWebEngineProfile> openProfile() {
  auto profile = std::make_unique<QWebEngineProfile>(QStringLiteral("tesk-ipchange"));
  QString root = qEnvironmentVariable("TESK_PROFILE_DIR");
  if (root.isEmpty()) {
    root = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/web-profile");
  }
  // The folder holds the form's saved copy (addresses, users, the cluster's name): readable by
  // its owner only, also when an earlier version created it more open.
  const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
  QDir().mkpath(QFileInfo(root).absolutePath());
  QDir().mkdir(root, ownerOnly);
  if (!QFile::setPermissions(root, ownerOnly)) {
    tesk::desktop::logWindowSystemError("cannot make the web profile folder private to its owner");
  }
  profile->setPersistentStoragePath(root + QStringLiteral("/storage"));
  profile->setCachePath(root + QStringLiteral("/cache"));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  tesk::desktop::installPageHandler(*profile);
  return profile;
}

constexpr const char* kUsage =
    "usage:\n"
    "  tesk-ipchange-gui [--software-rendering]\n"
    "      Opens the window of TESK Public IP Change: log in, then move the cluster to its new\n"
    "      public addresses step by step, or pre-check its servers. --software-rendering\n"
    "      draws the window without the display's OpenGL (it does so by itself where that\n"
    "      cannot draw the page). The same operations without a window: tesk-ipchange.\n"
    "  tesk-ipchange-gui --version\n"
    "      Prints the program's name and version.\n";

// --version and --help answer on the console and end the program before anything of the window
// starts, so they work without a display. Answers the exit status when one of them was asked.
std::optional<int> answerConsoleSwitch(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", tesk::programVersionLine().c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = answerConsoleSwitch(argc, argv)) return *status;
#if !defined(TESK_WINDOW_DEVTOOLS)
  if (auto request = tesk::desktop::remoteDebuggingRequest(argc, argv)) {
    std::fprintf(stderr,
                 "tesk-ipchange-gui: refusing to start: %s would open a debugging port into the "
                 "page, where every local user could read the passwords typed into it. Remove it "
                 "and start again.\n",
                 request->c_str());
    return 1;
  }
#endif
  const auto memory = tesk::keepMemoryPrivate();
  const bool softwareAsked = std::any_of(argv + 1, argv + argc, [](const char* arg) {
    return std::strcmp(arg, tesk::desktop::kSoftwareRenderingSwitch) == 0;
  });
  // First of all: the look at the display forks, which only a process of one thread may do.
  const auto software = tesk::desktop::softwareDrawingReasonBeforeStart(softwareAsked, argc, argv);

  tesk::setupLogging();
  if (!memory) TESK_LOG("Error: {}", memory.error().text());
  // Operations reuse the servers' connections for a short idle time.
  tesk::ssh::setConnectionReuse(true);
  // The connection test shows a host key met for the first time, with its fingerprint, before
  // any password goes out; the operator trusts it in the page.
  tesk::ssh::setFirstUse(tesk::ssh::FirstUse::Confirm);
  tesk::desktop::catchWindowSystemErrors();
  tesk::desktop::registerPageScheme();

  QCoreApplication::setOrganizationName(QStringLiteral("TESK"));
  QCoreApplication::setApplicationName(QStringLiteral("tesk-ipchange-gui"));
  // The menu entry the Debian package installs (tesk-ipchange.desktop) and its icon: a Wayland
  // desktop matches the window to the entry by this name, an X11 one shows the icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("tesk-ipchange"));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  tesk::desktop::addEngineSwitches(argc, argv, tesk::desktop::kLeanEngineSwitches);
  if (software && *software) tesk::desktop::drawInSoftwareFromStart();
  auto qtApp = std::make_unique<QApplication>(argc, argv);
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tesk-ipchange")));
  if (software) {
    tesk::desktop::softwareDrawingStarted();
    if (*software) TESK_LOG("drawing the window in software: {}", **software);
  } else {
    TESK_LOG("looking at the display's OpenGL in the window itself: {}", software.error());
    if (auto reason = tesk::desktop::softwareDrawingReason(softwareAsked)) {
      TESK_LOG("drawing the window in software: {}", *reason);
      tesk::desktop::drawInSoftware();
    }
  }

  // The dialogs are shown on the window once it exists; the dispatcher only passes them on.
  tesk::desktop::NativeDialogs dialogs;
  tesk::app::Dispatcher dispatcher(&dialogs);
  {
    // Declared before the window, so it is destroyed after the page that lives in it: the web
    // engine does not allow a profile to go while one of its pages still exists.
    std::unique_ptr<QWebEngineProfile> profile = openProfile();
    tesk::desktop::MainWindow window(*profile, dispatcher, sayClosing);
    dialogs.setParentWindow(&window);

    tesk::desktop::closeOnQuitSignals(&window, [&window] { window.closeWithoutAsking(); });
    window.open();
    if (const std::string notice = tesk::logPlaceNotice(); !notice.empty()) {
      // Told once, on the window: whoever looks for the log in the temporary folder looks there.
      QMessageBox::warning(&window, QStringLiteral("TESK Public IP Change"),
                           QString::fromStdString(notice));
    }
    QApplication::exec();
    // Workers may still ask for a dialog; from here on they are refused rather than handed to
    // an application object that is about to go.
    dialogs.close();
    window.shutdown();
  }
  // The web engine writes the page's local storage out while it shuts down, which happens
  // when the application object goes; skipping this loses what the page stored last.
  qtApp.reset();

  // Calls still running are abandoned with the process, as the operator asked to close. Ending
  // here instead of unwinding the statics keeps a straggling worker from touching torn-down
  // state and turning a clean close into a crash.
  // What is still open is closed, so the servers see a clean end rather than a dropped link.
  tesk::ssh::closeAllConnections();
  std::fflush(nullptr);
  std::_Exit(0);
}
