#include "desktop/native_dialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMetaObject>
#include <QStringList>
#include <QThread>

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

Result<std::string> NativeDialogs::SaveFileDialog(const app::DialogOptions& options) {
  return show(Kind::Save, options);
}

Result<std::string> NativeDialogs::OpenFileDialog(const app::DialogOptions& options) {
  return show(Kind::Open, options);
}

Result<std::string> NativeDialogs::show(Kind kind, const app::DialogOptions& options) {
  QCoreApplication* qtApp = QCoreApplication::instance();
  if (qtApp == nullptr) {
    return fail("no window to show a file dialog on");
  }
  const QString title = QString::fromStdString(options.title);
  const QString proposed = QString::fromStdString(options.defaultFilename);
  const QString filter = qtFilterText(options.filters);

  // Runs on the GUI thread, the only one that may touch the window pointer.
  auto ask = [this, kind, title, proposed, filter]() -> QString {
    QWidget* parent = parent_.data();
    if (kind == Kind::Save) return QFileDialog::getSaveFileName(parent, title, proposed, filter);
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
  };

  QString chosen;
  if (QThread::currentThread() == qtApp->thread()) {
    chosen = ask();
  } else if (!QMetaObject::invokeMethod(qtApp, ask, Qt::BlockingQueuedConnection, &chosen)) {
    return fail("could not show the file dialog");
  }
  return chosen.toStdString();
}

}  // namespace tesk::desktop
