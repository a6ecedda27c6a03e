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

// Writes `data` to a new file beside `path`, flushes it to the disk and only then renames it over
// `path`. A failure at any point removes the new file and leaves whatever was at `path` untouched,
// so a failed save never costs the operator the file they already had. A symbolic link at `path`
// stays a link; the file it points at is the one replaced. `mode` is applied exactly
// (not filtered by the umask) so a file holding secrets cannot come out world-readable.
Status replaceFile(const std::filesystem::path& path, std::string_view data, unsigned mode);

}  // namespace tesk::app
