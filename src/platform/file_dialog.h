// The system's own file dialogs, for a program that has no window of its own (the served page):
// a path on the operator's machine chosen in a dialog the program shows there. Declared without
// naming a system; file_dialog_posix.cpp and file_dialog_win32.cpp implement it. No shared state:
// callable from any thread, several at once. Each call waits until the operator closes the dialog.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tesk {

struct FileDialogFilter {
  std::string name;     // "JSON Files (*.json)"
  std::string pattern;  // "*.json"; several as "*.crt;*.pem"
};

// The path the operator chose, no value when the dialog was closed without choosing, or an error
// when no dialog could be shown (for one, on Linux without zenity installed).
Result<std::optional<std::string>> openFileDialog(const std::string& title,
                                                  const std::vector<FileDialogFilter>& filters);
// Asks before a chosen file that exists is replaced. `defaultName` is the name proposed first.
Result<std::optional<std::string>> saveFileDialog(const std::string& title,
                                                  const std::string& defaultName,
                                                  const std::vector<FileDialogFilter>& filters);

}  // namespace tesk
