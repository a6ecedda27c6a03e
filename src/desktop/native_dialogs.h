// The file dialogs of the application layer, shown as Qt dialogs over the main window.
// Callable from any thread: a call from a worker is carried to the GUI thread and waits there
// for the operator, so only that call blocks. Does not own the window it is given.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <vector>

#include "app/dialogs.h"

namespace tesk::desktop {

// Qt's filter text for the given filters: "JSON Files (*.json);;All Files (*)". A display
// name that already names its pattern in parentheses is used as it is.
QString qtFilterText(const std::vector<app::FileFilter>& filters);

class NativeDialogs : public app::Dialogs {
 public:
  NativeDialogs() = default;
  // The window the dialogs are modal to; may be set once the window exists.
  void setParentWindow(QWidget* window) { parent_ = window; }

  Result<std::string> SaveFileDialog(const app::DialogOptions& options) override;
  Result<std::string> OpenFileDialog(const app::DialogOptions& options) override;

 private:
  enum class Kind { Save, Open };
  Result<std::string> show(Kind kind, const app::DialogOptions& options);

  QPointer<QWidget> parent_;
};

}  // namespace tesk::desktop
