#include "desktop/quit_signals.h"

#include <QSocketNotifier>
#include <QTimer>

#include "platform/process.h"

namespace tesk::desktop {

void closeOnQuitSignals(QObject* context, std::function<void()> onQuit) {
  auto wake = catchQuitRequests();
  if (!wake) return;
  auto check = [onQuit = std::move(onQuit)] {
    if (takeQuitRequest()) onQuit();
  };
  if (*wake >= 0) {
    auto* notifier = new QSocketNotifier(*wake, QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, check);
    return;
  }
  // Without a descriptor to wake the loop, a coarse timer notices the request.
  auto* timer = new QTimer(context);
  QObject::connect(timer, &QTimer::timeout, context, check);
  timer->start(200);
}

}  // namespace tesk::desktop
