// The file dialogs of the application layer, shown as Qt dialogs over the main window.
// Callable from any thread: a call from a worker is carried to the GUI thread and waits there
// for the operator, so only that call blocks. Does not own the window it is given.
// close() shuts the gate before the application object goes: from then on, and for callers
// already waiting, a request fails at once instead of reaching a torn-down application.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/dialogs.h"

namespace tesk::desktop {

// Qt's filter text for the given filters: "JSON Files (*.json);;All Files (*)". A display
// name that already names its pattern in parentheses is used as it is.
QString qtFilterText(const std::vector<app::FileFilter>& filters);

class NativeDialogs : public app::Dialogs {
 public:
  NativeDialogs();
  // The window the dialogs are modal to; may be set once the window exists.
  void setParentWindow(QWidget* window) { parent_ = window; }

  Result<std::string> SaveFileDialog(const app::DialogOptions& options) override;
  Result<std::string> OpenFileDialog(const app::DialogOptions& options) override;

  // Call on the GUI thread once its event loop has ended and before the QApplication is
  // destroyed. Idempotent.
  void close();

 private:
  enum class Kind { Save, Open };
  struct Gate;
  Result<std::string> show(Kind kind, const app::DialogOptions& options);

  QPointer<QWidget> parent_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace tesk::desktop
