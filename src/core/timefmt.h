// Text forms of durations and points in time shared by the whole program.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace tesk {

// 1m30s, 1h0m0s, 30s, 1.5s, 500ms, 1.2µs, 7ns, 0s; negative values carry a leading '-'.
std::string formatDuration(std::chrono::nanoseconds d);

// RFC 3339 in the local zone: 2025-03-07T14:05:09+08:00, or ...Z where the offset is zero.
std::string formatRfc3339(std::chrono::system_clock::time_point t);
// The same with up to nine fractional digits, trailing zeros dropped (none when whole).
std::string formatRfc3339Nano(std::chrono::system_clock::time_point t);

// Local date as YYYY-MM-DD, as used in file names.
std::string localDate(std::chrono::system_clock::time_point t);

}  // namespace tesk
