/*
 * Builds the text from integer arithmetic, so no floating-point rounding creeps in. Durations
 * choose a unit by magnitude, and fixedTrimmed writes the fraction. Points in time are split into
 * whole seconds and a remainder; the seconds go through toLocalTime once for the date and clock
 * fields and again for the offset, so both describe the same instant.
 */
#include "core/timefmt.h"

#include <cstdint>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "platform/clock.h"

namespace tesk {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point) dropped.
std::string fixedTrimmed(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string s = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to prec digits keeps leading zeros: 1050 with prec 3 has the fraction 50, written
    // "050" and trimmed to "05", giving "1.05".
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

std::string zoneSuffix(long offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  // The sign is taken apart from the hours, which may be zero: -1800 gives "-00:30", and -12600
  // gives "-03:30".
  char sign = offsetSeconds < 0 ? '-' : '+';
  long a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

std::string baseRfc3339(std::time_t secs) {
  LocalTime lt = toLocalTime(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.year, lt.month, lt.day, lt.hour,
                     lt.minute, lt.second);
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Work in unsigned so the most negative value still has a magnitude.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    out = fixedTrimmed(u, 3) + "µs";
  } else if (u < 1000000000ULL) {
    out = fixedTrimmed(u, 6) + "ms";
  } else {
    uint64_t secsTotal = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    uint64_t hours = secsTotal / 3600;
    uint64_t minutes = (secsTotal / 60) % 60;
    uint64_t secs = secsTotal % 60;
    // Seconds and fraction are joined back into nanoseconds, at most just under 60 seconds' worth,
    // so the product cannot overflow.
    std::string s = fixedTrimmed(secs * 1000000000ULL + frac, 9) + "s";
    // Larger units go in front, tested against the total, so zero parts in between stay: 3600
    // seconds grows from "0s" to "0m0s" to "1h0m0s".
    if (secsTotal >= 60) s = std::to_string(minutes) + "m" + s;
    if (secsTotal >= 3600) s = std::to_string(hours) + "h" + s;
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string formatRfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  return baseRfc3339(tt) + zoneSuffix(toLocalTime(tt).gmtOffsetSeconds);
}

std::string formatRfc3339Nano(std::chrono::system_clock::time_point t) {
  // floor rounds down before 1970 too, so the remainder is never negative: half a second before
  // the epoch becomes second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string s = baseRfc3339(tt);
  // With ns above zero, some digit is not '0', so the trimming loop stops before the text is
  // empty.
  if (ns != 0) {
    std::string f = fmt::format("{:09}", ns);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + zoneSuffix(toLocalTime(tt).gmtOffsetSeconds);
}

std::string localDate(std::chrono::system_clock::time_point t) {
  LocalTime lt = toLocalTime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04}-{:02}-{:02}", lt.year, lt.month, lt.day);
}

}  // namespace tesk
