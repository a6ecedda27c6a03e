#include "core/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "core/log.h"

namespace tesk {

void runSideBySide(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  limit = std::clamp<std::size_t>(limit, 1, n);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<std::vector<HeldLine>>> finished(n);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  workers.reserve(limit);
  for (std::size_t w = 0; w < limit; ++w) {
    workers.push_back(startCallThread([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        std::vector<HeldLine> lines;
        {
          LogHold hold;
          fn(i);
          lines = hold.take();
        }
        {
          std::lock_guard lock(mu);
          finished[i] = std::move(lines);
        }
        cv.notify_all();
      }
    }));
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<HeldLine> lines;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return finished[i].has_value(); });
      lines = std::move(*finished[i]);
    }
    logHeld(lines);
  }
  for (auto& t : workers) t.join();
}

}  // namespace tesk
