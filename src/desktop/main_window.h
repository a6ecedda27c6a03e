// The program's one window: a fixed set of window settings around a web view that shows the
// embedded page and exposes the application's operations to it through the "bridge" object.
// Closing it while calls run asks the operator first (a box the page draws); closing anyway
// stops those calls and waits a few seconds for them to end their commands on the servers.
// GUI thread only. The profile must outlive the window (the page it creates lives inside it).
#pragma once

#include <functional>
#include <vector>

#include <QElapsedTimer>
#include <QMainWindow>

class QCloseEvent;
class QTimer;
class QWebEngineProfile;
class QWebEngineView;

namespace tesk::app {
class Dispatcher;
struct CallUnderWay;
}  // namespace tesk::app

namespace tesk::desktop {

inline constexpr char kWindowTitle[] = "TESK Public IP Change";

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // `onShutdown` is the application's shutdown hook; the window runs it once when it goes.
  MainWindow(QWebEngineProfile& profile, app::Dispatcher& dispatcher,
             std::function<void()> onShutdown, QWidget* parent = nullptr);

  // Starts loading the page and shows the window.
  void open();

  // Closes without asking: for a request to quit from outside (a signal) and for when the page
  // can no longer ask. Calls under way are stopped first, as after a confirmed close.
  void closeWithoutAsking();

  // Runs the shutdown hook at most once, however the window goes away.
  void shutdown();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  enum class Closing { No, Asking, Stopping, Done };

  void domReady(bool loaded);
  void askPage(const std::vector<app::CallUnderWay>& running);
  void closeAnswered(int question, bool close);
  void stopCallsThenClose();
  void checkStopped();

  QWebEngineView* view_ = nullptr;
  app::Dispatcher& dispatcher_;
  std::function<void()> onShutdown_;
  bool shutDown_ = false;
  Closing closing_ = Closing::No;
  // Counts the questions put to the page, so a late answer or time-out of an earlier one (the
  // page was asked again) does nothing.
  int question_ = 0;
  bool questionShown_ = false;
  QTimer* stopPoll_ = nullptr;
  QElapsedTimer stopClock_;
};

}  // namespace tesk::desktop
