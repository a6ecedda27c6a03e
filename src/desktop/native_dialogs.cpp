#include "desktop/native_dialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMetaObject>
#include <QStringList>
#include <QThread>
#include <condition_variable>
#include <mutex>

namespace tesk::desktop {

QString qtFilterText(const std::vector<app::FileFilter>& filters) {
  QStringList parts;
  for (const auto& filter : filters) {
    const QString name = QString::fromStdString(filter.displayName);
    const QString pattern = QString::fromStdString(filter.pattern);
    if (pattern.isEmpty() || name.contains(QLatin1Char('(') + pattern + QLatin1Char(')'))) {
      parts << name;
    } else if (name.isEmpty()) {
      parts << pattern;
    } else {
      // Qt separates several patterns with blanks where other toolkits use semicolons.
      QString qtPattern = pattern;
      qtPattern.replace(QLatin1Char(';'), QLatin1Char(' '));
      parts << QStringLiteral("%1 (%2)").arg(name, qtPattern);
    }
  }
  return parts.join(QStringLiteral(";;"));
}

// Shared by the dialogs object, every waiting worker and every request posted to the GUI thread,
// so none of them depends on another's lifetime.
struct NativeDialogs::Gate {
  std::mutex mu;
  std::condition_variable answered;
  bool closed = false;
};

namespace {

struct Request {
  bool done = false;
  QString chosen;
};

// Failed as cancelled: the operator closing the window ends the calls waiting on a dialog, as
// it ends the calls the dispatcher still holds.
constexpr const char* kClosing = "the application is closing";

}  // namespace

NativeDialogs::NativeDialogs() : gate_(std::make_shared<Gate>()) {}

void NativeDialogs::close() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->closed = true;
  }
  gate_->answered.notify_all();
}

Result<std::string> NativeDialogs::SaveFileDialog(const app::DialogOptions& options) {
  return show(Kind::Save, options);
}

Result<std::string> NativeDialogs::OpenFileDialog(const app::DialogOptions& options) {
  return show(Kind::Open, options);
}

Result<std::string> NativeDialogs::show(Kind kind, const app::DialogOptions& options) {
  const QString title = QString::fromStdString(options.title);
  const QString proposed = QString::fromStdString(options.defaultFilename);
  const QString filter = qtFilterText(options.filters);

  // Runs on the GUI thread, the only one that may touch the window pointer.
  auto ask = [this, kind, title, proposed, filter]() -> QString {
    QWidget* parent = parent_.data();
    if (kind == Kind::Save) return QFileDialog::getSaveFileName(parent, title, proposed, filter);
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
  };

  auto gate = gate_;
  std::unique_lock lock(gate->mu);
  // The application object is only read under the gate: close() runs before it is destroyed, so
  // a request either gets in while it is alive or is refused.
  QCoreApplication* qtApp = gate->closed ? nullptr : QCoreApplication::instance();
  if (gate->closed) return fail(kClosing, ErrorKind::Cancelled);
  if (qtApp == nullptr) return fail("no window to show a file dialog on");
  if (QThread::currentThread() == qtApp->thread()) {
    lock.unlock();
    return ask().toStdString();
  }
  // Not a blocking call into the GUI thread: once its loop has ended nobody would answer it, so
  // the worker waits here, where close() can release it.
  auto request = std::make_shared<Request>();
  const bool posted = QMetaObject::invokeMethod(
      qtApp,
      [gate, request, ask] {
        {
          std::lock_guard l(gate->mu);
          if (gate->closed) return;
        }
        QString chosen = ask();
        std::lock_guard l(gate->mu);
        request->chosen = chosen;
        request->done = true;
        gate->answered.notify_all();
      },
      Qt::QueuedConnection);
  if (!posted) return fail("could not show the file dialog");
  gate->answered.wait(lock, [&] { return request->done || gate->closed; });
  if (!request->done) return fail(kClosing, ErrorKind::Cancelled);
  return request->chosen.toStdString();
}

}  // namespace tesk::desktop
