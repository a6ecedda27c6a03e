// Whole-file reads and replacing writes for the operations that touch the operator's disk.
// The only unit of the application layer that makes POSIX calls; a port to another system
// replaces this file alone. Safe to call from several threads (no shared state).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tesk::app {

// The file's bytes, unchanged.
Result<std::string> readWholeFile(const std::filesystem::path& path);

// What mode a replaced file gets: its own (the operator may have made it private), or exactly
// the one given (a file whose mode is a rule, such as the accounts file).
enum class ExistingMode { Keep, Reset };

// Writes `data` to a new file beside `path`, flushes it to the disk and only then renames it over
// `path`. A failure at any point removes the new file and leaves whatever was at `path` untouched,
// so a failed save never costs the operator the file they already had. A symbolic link at `path`
// stays a link; the file it points at is the one replaced. A new file gets `mode` exactly (not
// filtered by the umask) so a file holding secrets cannot come out world-readable; a replaced
// one keeps its permission bits unless `existing` says Reset.
Status replaceFile(const std::filesystem::path& path, std::string_view data, unsigned mode,
                   ExistingMode existing = ExistingMode::Keep);

}  // namespace tesk::app
