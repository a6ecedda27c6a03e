#include "core/log.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/timefmt.h"
#include "platform/files.h"

namespace tesk {
namespace {

constexpr const char* kFilePattern = "%Y/%m/%d %H:%M:%S %s:%#: %v";
constexpr const char* kFallbackPattern = "%Y/%m/%d %H:%M:%S %v";

// Appends each formatted line with a single write on an O_APPEND descriptor, under the sink's
// mutex, so lines from several threads (and several processes) never interleave.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    writeAll(fd_, std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  int fd_;
};

std::shared_ptr<spdlog::logger> makeFallbackLogger() {
  auto logger =
      std::make_shared<spdlog::logger>("tesk", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern(kFallbackPattern);
  logger->flush_on(spdlog::level::info);
  return logger;
}

std::shared_ptr<spdlog::logger>& current() {
  static std::shared_ptr<spdlog::logger> logger = makeFallbackLogger();
  return logger;
}

std::mutex& setupMutex() {
  static std::mutex m;
  return m;
}

std::string& placeNotice() {
  static std::string notice;
  return notice;
}

// The private place the day's log goes to when the shared one cannot be trusted.
Result<std::filesystem::path> fallbackLogDir() {
  auto base =
      settingOrUserPath("TESK_DATA_DIR", UserFolder::Data, "tesk-ipchange", "the change journals");
  if (!base) return fail(base.error());
  std::filesystem::path dir = *base / "logs";
  if (auto made = ensurePrivateDirectory(dir); !made) return fail(made.error());
  return dir;
}

}  // namespace

std::string logFileName(std::string_view date) {
  return fmt::format("tesk-rovoruvodurodu-{}.log", date);
}

std::filesystem::path setupLogging() {
  std::unique_lock lock(setupMutex());
  // The temporary directory as configured, even when it is unusable: then the open below fails
  // and the log falls back to standard error, rather than quietly landing somewhere else.
  std::filesystem::path dir;
  if (const char* t = std::getenv("TMPDIR"); t && *t) {
    dir = t;
  } else {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  const std::string name = logFileName(localDate(std::chrono::system_clock::now()));
  std::filesystem::path path = dir / name;
  placeNotice().clear();
  auto fd = openAppendOnlyLogFile(path);
  std::string notice;
  if (!fd) {
    const Error refused = fd.error();
    auto privateDir = fallbackLogDir();
    if (privateDir) {
      const std::filesystem::path privatePath = *privateDir / name;
      fd = openAppendOnlyLogFile(privatePath);
      if (fd) {
        notice = fmt::format("The day's log cannot be kept at {} ({}); it is kept at {} instead.",
                             utf8Path(path), refused.text(), utf8Path(privatePath));
        path = privatePath;
      }
    }
    if (!fd) {
      auto fallback = makeFallbackLogger();
      spdlog::set_default_logger(fallback);
      current() = fallback;
      lock.unlock();
      fallback->info("Failed to open log file {}: {}", utf8Path(path), refused.text());
      return {};
    }
  }
  auto logger = std::make_shared<spdlog::logger>("tesk", std::make_shared<FdSink>(*fd));
  logger->set_pattern(kFilePattern);
  current() = logger;
  placeNotice() = notice;
  lock.unlock();
  TESK_LOG("=== TESK Exchange Public IP Application Started ===");
  TESK_LOG("Log file: {}", utf8Path(path));
  if (!notice.empty()) TESK_LOG("{}", notice);
  return path;
}

std::string logPlaceNotice() {
  std::lock_guard lock(setupMutex());
  return placeNotice();
}

namespace {
thread_local LogHold* tHold = nullptr;
}  // namespace

LogHold::LogHold() : previous_(tHold) { tHold = this; }

LogHold::~LogHold() {
  tHold = previous_;
  logHeld(lines_);
}

std::vector<HeldLine> LogHold::take() { return std::exchange(lines_, {}); }

void logHeld(const std::vector<HeldLine>& lines) {
  for (const auto& l : lines) logLine(l.file, l.line, l.message);
}

void logLine(const char* file, int line, std::string_view message) {
  // The layout appends the line break itself; a message that already ends in one keeps just that.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (tHold != nullptr) {
    tHold->lines_.push_back({file, line, std::string(message)});
    return;
  }
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(setupMutex());
    logger = current();
  }
  logger->log(spdlog::source_loc{file, line, ""}, spdlog::level::info, message);
}

}  // namespace tesk
