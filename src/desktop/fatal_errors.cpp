#include "desktop/fatal_errors.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"

namespace tesk::desktop {

namespace {

QtMessageHandler qtDefaultHandler = nullptr;

void handleQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (qtDefaultHandler != nullptr) qtDefaultHandler(type, context, message);
    return;
  }
  // Qt aborts once this returns; leaving first keeps the promised exit status. Nothing of the
  // window is in a state worth tearing down properly at this point.
  logWindowSystemError(message.toStdString());
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void catchWindowSystemErrors() { qtDefaultHandler = qInstallMessageHandler(handleQtMessage); }

void logWindowSystemError(std::string_view text) { TESK_LOG("Error: {}", text); }

}  // namespace tesk::desktop
