// Cancelling a call that runs on a thread of its own. The thread that runs an operator's call
// installs the call's token for the duration (ScopedCancel); remote commands, connects and
// pauses on that thread ask `cancelRequested()` in their waiting loops and stop early. Another
// thread cancels through the token. Tokens are shared and thread-safe.
#pragma once

#include <atomic>
#include <memory>

namespace tesk {

class CancelToken {
 public:
  void cancel() { flag_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

// The text of every error that a cancel produces, so callers can recognise it.
inline constexpr const char* kCancelledText = "cancelled by the operator";

// True when the call running on this thread has been cancelled.
bool cancelRequested();

// The token installed on this thread (null: none). A call that hands part of its work to threads
// of its own installs it on each of them, so that the call's cancel reaches them too.
std::shared_ptr<CancelToken> currentCancelToken();

// Installs `token` as this thread's call token until the scope ends (null: none).
class ScopedCancel {
 public:
  explicit ScopedCancel(std::shared_ptr<CancelToken> token);
  ~ScopedCancel();
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  std::shared_ptr<CancelToken> previous_;
};

}  // namespace tesk
