// Dialogs for running without a window: every dialog "chooses" the one path given at
// construction, and an empty path stands for a cancelled dialog. Immutable; thread-safe.
#pragma once

#include <string>
#include <utility>

#include "app/dialogs.h"

namespace tesk::app {

class PathDialogs final : public Dialogs {
 public:
  explicit PathDialogs(std::string path) : path_(std::move(path)) {}
  Result<std::string> SaveFileDialog(const DialogOptions&) override { return path_; }
  Result<std::string> OpenFileDialog(const DialogOptions&) override { return path_; }

 private:
  std::string path_;
};

}  // namespace tesk::app
