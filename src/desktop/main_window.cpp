#include "desktop/main_window.h"

#include <fmt/format.h>
#include <QCloseEvent>
#include <QColor>
#include <QFile>
#include <QPalette>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "desktop/embedded_page.h"
#include "desktop/fatal_errors.h"
#include "desktop/web_bridge.h"

namespace tesk::desktop {

namespace {

// Alpha 1 of 255: the web view is all but transparent until the page paints, so what shows
// through is the window's own colour rather than a white flash.
const QColor kPageBackground(27, 38, 54, 1);
const QColor kWindowBackground(27, 38, 54);

// The client half of the web channel, shipped inside Qt WebChannel. Injected before any page
// script runs, so the page finds QWebChannel and qt.webChannelTransport as globals.
QWebEngineScript webChannelClientScript() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString source;
  if (file.open(QIODevice::ReadOnly)) {
    source = QString::fromUtf8(file.readAll());
  } else {
    logWindowSystemError("the web channel client script is missing from Qt WebChannel");
  }
  QWebEngineScript script;
  script.setName(QStringLiteral("qwebchannel"));
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

// The bridge stays attached to the view whatever it shows, so the view may only ever show the
// embedded page: any navigation elsewhere (a link, a script setting location) is refused.
class EmbeddedOnlyPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    return url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String(kPageHost);
  }
};

}  // namespace

MainWindow::MainWindow(QWebEngineProfile& profile, app::Dispatcher& dispatcher,
                       std::function<void()> onShutdown, QWidget* parent)
    : QMainWindow(parent), onShutdown_(std::move(onShutdown)) {
  setWindowTitle(QString::fromUtf8(kWindowTitle));
  resize(1200, 800);
  setMinimumSize(1024, 768);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kWindowBackground);
  setPalette(palette);
  setAutoFillBackground(true);

  view_ = new QWebEngineView(this);
  auto* page = new EmbeddedOnlyPage(&profile, view_);
  page->setBackgroundColor(kPageBackground);
  page->scripts().insert(webChannelClientScript());

  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), new WebBridge(dispatcher, channel));
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  connect(page, &QWebEnginePage::loadFinished, this, &MainWindow::domReady);
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
            if (status == QWebEnginePage::NormalTerminationStatus) return;
            logWindowSystemError(
                fmt::format("the web view's renderer ended abnormally (status {}, exit code {})",
                            static_cast<int>(status), exitCode));
            close();
          });

  // The browser's own menu offers Reload and Back, neither of which has a place in a program
  // whose whole state lives in the page.
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  view_->setPage(page);
  setCentralWidget(view_);
}

void MainWindow::open() {
  view_->setUrl(pageUrl());
  show();
}

void MainWindow::domReady(bool loaded) {
  // The page needs nothing from the shell once it has loaded. A page that failed to load
  // leaves an empty window, which is worth a line in the log.
  if (!loaded) logWindowSystemError("the page could not be loaded");
}

void MainWindow::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (onShutdown_) onShutdown_();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  shutdown();
  event->accept();
}

}  // namespace tesk::desktop
