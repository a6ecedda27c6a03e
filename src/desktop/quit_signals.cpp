#include "desktop/quit_signals.h"

#include <QtGlobal>

#if defined(Q_OS_UNIX)
#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <csignal>
#else
#include <QTimer>
#include <atomic>
#include <csignal>
#endif

namespace tesk::desktop {

#if defined(Q_OS_UNIX)

namespace {

// A signal handler may do almost nothing; writing one byte to a socket that the event loop
// watches is the usual way to hand the request over to the GUI thread.
int wakeFds[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(wakeFds[0], &byte, 1);
}

}  // namespace

void closeOnQuitSignals(QObject* context, std::function<void()> onQuit) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeFds) != 0) return;
  auto* notifier = new QSocketNotifier(wakeFds[1], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [onQuit = std::move(onQuit)] {
    char buffer[16];
    while (::read(wakeFds[1], buffer, sizeof buffer) > 0) {
    }
    onQuit();
  });
  struct sigaction action = {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

#else

namespace {
std::atomic<bool> quitRequested{false};
extern "C" void onQuitSignal(int) { quitRequested = true; }
}  // namespace

// Without a pollable descriptor to wake the loop, a coarse timer notices the request.
void closeOnQuitSignals(QObject* context, std::function<void()> onQuit) {
  std::signal(SIGTERM, onQuitSignal);
  std::signal(SIGINT, onQuitSignal);
  auto* timer = new QTimer(context);
  QObject::connect(timer, &QTimer::timeout, context, [onQuit = std::move(onQuit)] {
    if (quitRequested.exchange(false)) onQuit();
  });
  timer->start(200);
}

#endif

}  // namespace tesk::desktop
