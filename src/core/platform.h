// The few operating-system calls the core needs, kept in one place so the rest stays portable.
#pragma once

#include <ctime>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tesk {

struct LocalTime {
  int year, month, day, hour, minute, second;
  long gmtOffsetSeconds;
};
LocalTime toLocalTime(std::time_t t);

// Opens a log file for appending: created with owner read/write and group/other read only,
// never through a symbolic link, and only if it is a regular file owned by this user, so a
// file planted under the predictable name in a shared directory is not written to.
Result<int> openAppendOnlyLogFile(const std::filesystem::path& path);
// Writes all bytes with one call where the system allows; appends stay whole lines. False when
// the system refused.
bool writeAll(int fd, std::string_view bytes);

// Opens a file that records what this user trusts, for reading and appending; creates it with
// owner read/write only when missing. Refused unless it is a regular file reached without a
// symbolic link, owned by this user, with a single name, and not writable by group or others,
// so another local user can neither plant it nor redirect it.
Result<int> openPrivateFile(const std::filesystem::path& path);
// Creates the missing directories of `dir` with owner-only access. Refused when `dir` is not a
// directory owned by this user (or the system) or may be written by others without the sticky
// bit, since anyone who can write there could swap the files inside.
Status ensurePrivateDirectory(const std::filesystem::path& dir);
// The rest of the file from the descriptor's position.
Result<std::string> readAll(int fd);
void closeFile(int fd);

}  // namespace tesk
