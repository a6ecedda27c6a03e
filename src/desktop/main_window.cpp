#include "desktop/main_window.h"

#include <fmt/format.h>
#include <QCloseEvent>
#include <QColor>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPalette>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "app/dispatcher.h"
#include "core/log.h"
#include "desktop/embedded_page.h"
#include "desktop/fatal_errors.h"
#include "desktop/web_bridge.h"

namespace tesk::desktop {

namespace {

// Alpha 1 of 255: the web view is all but transparent until the page paints, so what shows
// through is the window's own colour rather than a white flash.
const QColor kPageBackground(27, 38, 54, 1);
const QColor kWindowBackground(27, 38, 54);

// How long a confirmed close waits for the cancelled calls to end. Ending a command on a server
// takes a second session there (through the jump host for the Hub); a call still running after
// this is left to the process's end rather than holding the window open indefinitely.
constexpr int kStopWaitMs = 10000;
// How long the page may take to put up its close box before the window closes without it (a
// page that hangs or never loaded cannot answer).
constexpr int kAskWaitMs = 3000;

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
    : QMainWindow(parent), dispatcher_(dispatcher), onShutdown_(std::move(onShutdown)) {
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
  auto* bridge = new WebBridge(dispatcher, channel);
  channel->registerObject(QStringLiteral("bridge"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  connect(bridge, &WebBridge::closeAnswered, this, &MainWindow::closeAnswered);

  stopPoll_ = new QTimer(this);
  stopPoll_->setInterval(100);
  connect(stopPoll_, &QTimer::timeout, this, &MainWindow::checkStopped);

  connect(page, &QWebEnginePage::loadFinished, this, &MainWindow::domReady);
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
            if (status == QWebEnginePage::NormalTerminationStatus) return;
            logWindowSystemError(
                fmt::format("the web view's renderer ended abnormally (status {}, exit code {})",
                            static_cast<int>(status), exitCode));
            closeWithoutAsking();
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
  if (closing_ != Closing::Done) {
    const auto running = dispatcher_.CallsUnderWay();
    if (closing_ == Closing::Stopping || !running.empty()) {
      event->ignore();
      // Asked again while asking: the page may have lost its box (a reload) and shows it anew.
      if (closing_ != Closing::Stopping) askPage(running);
      return;
    }
  }
  closing_ = Closing::Done;
  shutdown();
  event->accept();
}

void MainWindow::closeWithoutAsking() {
  if (dispatcher_.CallsUnderWay().empty()) {
    closing_ = Closing::Done;
    close();
    return;
  }
  stopCallsThenClose();
}

void MainWindow::askPage(const std::vector<app::CallUnderWay>& running) {
  closing_ = Closing::Asking;
  const int question = ++question_;
  questionShown_ = false;
  QJsonArray calls;
  for (const auto& c : running) {
    calls.append(QJsonObject{{QStringLiteral("id"), QString::fromStdString(c.id)},
                             {QStringLiteral("name"), QString::fromStdString(c.operation)}});
  }
  const QString script =
      QStringLiteral(
          "typeof window.__teskConfirmClose === 'function' && "
          "window.__teskConfirmClose(%1, %2) === true")
          .arg(QString::fromUtf8(QJsonDocument(calls).toJson(QJsonDocument::Compact)))
          .arg(question);
  view_->page()->runJavaScript(script, [this, question](const QVariant& shown) {
    if (question != question_ || closing_ != Closing::Asking) return;
    if (shown.toBool()) {
      questionShown_ = true;
    } else {
      // A page without the box (still loading, or another page) cannot ask.
      stopCallsThenClose();
    }
  });
  QTimer::singleShot(kAskWaitMs, this, [this, question] {
    if (question == question_ && closing_ == Closing::Asking && !questionShown_) {
      logWindowSystemError("the page did not put up the close box; closing without asking");
      stopCallsThenClose();
    }
  });
}

void MainWindow::closeAnswered(int question, bool close) {
  if (closing_ != Closing::Asking || question != question_) return;
  if (close) {
    stopCallsThenClose();
  } else {
    closing_ = Closing::No;
  }
}

void MainWindow::stopCallsThenClose() {
  if (closing_ == Closing::Stopping || closing_ == Closing::Done) return;
  closing_ = Closing::Stopping;
  const size_t cancelled = dispatcher_.Close();
  TESK_LOG("closing the window: {} running call(s) cancelled, waiting up to {} s for them to end",
           cancelled, kStopWaitMs / 1000);
  stopClock_.start();
  checkStopped();
  if (closing_ == Closing::Stopping) stopPoll_->start();
}

void MainWindow::checkStopped() {
  const auto left = dispatcher_.CallsUnderWay();
  if (!left.empty() && stopClock_.elapsed() < kStopWaitMs) return;
  stopPoll_->stop();
  if (!left.empty()) {
    std::string names;
    for (const auto& c : left) names += (names.empty() ? "" : ", ") + c.operation;
    logWindowSystemError(
        fmt::format("closing with {} call(s) still running: {}", left.size(), names));
  }
  closing_ = Closing::Done;
  close();
}

}  // namespace tesk::desktop
