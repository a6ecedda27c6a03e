/*
 * Converts a moment to local calendar time with the reentrant localtime_r.
 */
#include <ctime>

#include "platform/clock.h"

namespace tesk {

LocalTime toLocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm counts years from 1900, months from 0.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,  tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     tm.tm_gmtoff};
}

}  // namespace tesk
