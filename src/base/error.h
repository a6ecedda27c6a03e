// Error values and Result<T>: every fallible call of every layer returns one of these.
// An Error owns its full text (causes already folded in) and a kind that callers may branch on.
// Errors are plain values: copyable, safe to pass between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tesk {

enum class ErrorKind {
  Other,
  InvalidInput,
  ConnectionRefused,
  Unreachable,
  Authentication,
  HostKey,
  Timeout,
  CommandFailed,
  NotConnected,
  NotSupported,
  Io,
  Parse,
  Cancelled,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
};

// wrap("failed to dial", cause) reads "failed to dial: <cause>" and keeps the cause's kind,
// so a caller several layers up can still tell an authentication failure from a timeout.
inline Error wrap(std::string_view context, const Error& cause) {
  return Error(fmt::format("{}: {}", context, cause.text()), cause.kind());
}

template <typename T>
using Result = std::expected<T, Error>;

// Result<void> with a readable name for "no value, or an error".
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tesk
