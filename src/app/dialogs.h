// The native file dialogs the file operations need, behind an interface so the core never sees
// the window system. The desktop shell supplies the real one; the command line and tests supply
// one that answers from a given path. Implementations must be callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tesk::app {

struct FileFilter {
  std::string displayName;  // "JSON Files (*.json)"
  std::string pattern;      // "*.json"
};

struct DialogOptions {
  std::string title;
  std::string defaultFilename;  // empty for open dialogs
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path, or an empty text when the operator closed the dialog without choosing.
  virtual Result<std::string> SaveFileDialog(const DialogOptions& options) = 0;
  virtual Result<std::string> OpenFileDialog(const DialogOptions& options) = 0;
};

}  // namespace tesk::app
