// The program's one window: a fixed set of window settings around a web view that shows the
// embedded page and exposes the application's operations to it through the "bridge" object.
// GUI thread only. The profile must outlive the window (the page it creates lives inside it).
#pragma once

#include <functional>

#include <QMainWindow>

class QCloseEvent;
class QWebEngineProfile;
class QWebEngineView;

namespace tesk::app {
class Dispatcher;
}

namespace tesk::desktop {

inline constexpr char kWindowTitle[] = "TESK Public IP Change";

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // `onShutdown` is the application's shutdown hook; the window runs it once when it goes.
  MainWindow(QWebEngineProfile& profile, app::Dispatcher& dispatcher, std::function<void()> onShutdown,
             QWidget* parent = nullptr);

  // Starts loading the page and shows the window.
  void open();

  // Runs the shutdown hook at most once, however the window goes away.
  void shutdown();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void domReady(bool loaded);

  QWebEngineView* view_ = nullptr;
  std::function<void()> onShutdown_;
  bool shutDown_ = false;
};

}  // namespace tesk::desktop
