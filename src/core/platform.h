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
// Writes all bytes with one call where the system allows; appends stay whole lines.
void writeAll(int fd, std::string_view bytes);

}  // namespace tesk
