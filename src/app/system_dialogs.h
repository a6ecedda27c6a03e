// The file dialogs of the system itself, for the program when it has no Qt window (the served
// page): zenity on Linux, the common dialogs on Windows (platform/file_dialog.h). Holds nothing;
// callable from any thread, several dialogs at once.
#pragma once

#include <string>

#include "app/dialogs.h"

namespace tesk::app {

class SystemDialogs final : public Dialogs {
 public:
  Result<std::string> SaveFileDialog(const DialogOptions& options) override;
  Result<std::string> OpenFileDialog(const DialogOptions& options) override;
};

}  // namespace tesk::app
