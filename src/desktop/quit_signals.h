// Turns the termination requests of the operating system (SIGTERM, SIGINT) into an orderly
// close of the window, so the shutdown hook runs exactly as when the operator closes it. The
// system's side is the platform's process seam; this unit only hands the request to Qt's loop.
// Call once, on the GUI thread, after the QApplication exists; `onQuit` runs on that thread.
#pragma once

#include <QObject>
#include <functional>

namespace tesk::desktop {

void closeOnQuitSignals(QObject* context, std::function<void()> onQuit);

}  // namespace tesk::desktop
