// The process's one log. setupLogging() opens the day's file in the temporary directory
// (tesk-rovoruvodurodu-YYYY-MM-DD.log), readable by its owner only, and writes the banner. When
// that file cannot be trusted (another user's, a link) or opened, the day's file goes to a
// private folder of this user's instead (logs/ in the change journals' folder), and
// logPlaceNotice() says so for the front end to show; when that fails too, lines go to standard
// error with date and time only. Lines are written whole from any thread. Call sites use
// TESK_LOG, which records file and line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tesk {

// Returns the path of the log file, or an empty path when it fell back to standard error.
std::filesystem::path setupLogging();

// Empty when the last setupLogging() put the day's log where it belongs; otherwise the sentence
// an operator is shown: why not there, and where the log went instead.
std::string logPlaceNotice();

// The file name for a given local date text ("2025-03-07").
std::string logFileName(std::string_view date);

void logLine(const char* file, int line, std::string_view message);

// A line kept back by a LogHold: where it was logged (`file` is the static __FILE__ text) and
// what.
struct HeldLine {
  const char* file;
  int line;
  std::string message;
};

// While a LogHold lives on a thread, the lines that thread logs are kept, in order, instead of
// written. Work done side by side on several threads thus logs in the order it would have logged
// one piece after another: each piece's lines are taken and written (logHeld) in that order.
// Holds nest: the innermost one on the thread keeps the lines.
class LogHold {
 public:
  LogHold();
  ~LogHold();  // lines not taken are written
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;
  std::vector<HeldLine> take();

 private:
  friend void logLine(const char*, int, std::string_view);
  std::vector<HeldLine> lines_;
  LogHold* previous_;
};

// Logs lines kept by a hold on another thread, as if logged here now (a hold on this thread
// keeps them in turn).
void logHeld(const std::vector<HeldLine>& lines);

}  // namespace tesk

#define TESK_LOG(...) ::tesk::logLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
