// Cancelling a call that runs on a thread of its own. The thread that runs an operator's call
// installs the call's token for the duration (ScopedCancel); remote commands, connects and
// pauses on that thread ask `cancelRequested()` in their waiting loops and stop early. Another
// thread cancels through the token. Tokens are shared and thread-safe.
//
// Work a call hands to another thread must carry the token there, or a cancel of the call
// would never reach it: start such threads with `startCallThread`, never with a bare
// std::thread or std::async.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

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

// The token installed on this thread (null: none).
std::shared_ptr<CancelToken> currentCancelToken();

// Installs `token` as this thread's call token until the scope ends (null: none).
class ScopedCancel {
 public:
  explicit ScopedCancel(std::shared_ptr<CancelToken> token);
  ~ScopedCancel();
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  std::shared_ptr<CancelToken> token_;
  const std::shared_ptr<CancelToken>* previous_;
};

// Starts `fn` on a new thread that works under the calling thread's call token (the one
// installed when startCallThread is called), so that cancelling the call reaches `fn` as it
// reaches the call itself. `fn` is moved into the thread; the caller owns the returned thread
// and must join it. Throws std::system_error, as std::thread does, when no thread can be
// started.
template <typename F>
std::thread startCallThread(F&& fn) {
  return std::thread(
      [token = currentCancelToken(), fn = std::decay_t<F>(std::forward<F>(fn))]() mutable {
        ScopedCancel scope(std::move(token));
        std::invoke(fn);
      });
}

}  // namespace tesk
