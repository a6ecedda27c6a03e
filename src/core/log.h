// The process's one log. setupLogging() opens the day's file in the temporary directory
// (tesk-rovoruvodurodu-YYYY-MM-DD.log) and writes the banner; without it, or when the file
// cannot be opened, lines go to standard error with date and time only. Lines are written
// whole from any thread. Call sites use TESK_LOG, which records file and line.
#pragma once

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace tesk {

// Returns the path of the log file, or an empty path when it fell back to standard error.
std::filesystem::path setupLogging();

// The file name for a given local date text ("2025-03-07").
std::string logFileName(std::string_view date);

void logLine(const char* file, int line, std::string_view message);

}  // namespace tesk

#define TESK_LOG(...) ::tesk::logLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
