#include <ctime>

#include "platform/clock.h"

namespace tesk {

LocalTime toLocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  // The zone's offset at that moment: the local calendar time read back as if it were UTC.
  std::tm copy = tm;
  const long offset = static_cast<long>(::_mkgmtime(&copy) - t);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     offset};
}

}  // namespace tesk
