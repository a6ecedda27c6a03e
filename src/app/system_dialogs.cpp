/*
 * Passes the save and open dialogs on to the platform's file dialog functions, converting the
 * filters on the way in and the optional path on the way out.
 */
#include "app/system_dialogs.h"

#include <optional>
#include <vector>

#include "platform/file_dialog.h"

namespace tesk::app {
namespace {

std::vector<FileDialogFilter> systemFilters(const std::vector<FileFilter>& filters) {
  std::vector<FileDialogFilter> out;
  out.reserve(filters.size());
  for (const auto& filter : filters) out.push_back({filter.displayName, filter.pattern});
  return out;
}

// A dialog closed without choosing is an empty path to the file operations.
Result<std::string> pathOrEmpty(Result<std::optional<std::string>> chosen) {
  // The error goes on whole, so a caller can still tell a failed dialog from one closed without a
  // choice.
  if (!chosen) return fail(chosen.error());
  return chosen->value_or(std::string());
}

}  // namespace

Result<std::string> SystemDialogs::SaveFileDialog(const DialogOptions& options) {
  return pathOrEmpty(
      saveFileDialog(options.title, options.defaultFilename, systemFilters(options.filters)));
}

Result<std::string> SystemDialogs::OpenFileDialog(const DialogOptions& options) {
  return pathOrEmpty(openFileDialog(options.title, systemFilters(options.filters)));
}

}  // namespace tesk::app
