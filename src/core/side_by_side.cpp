#include "core/side_by_side.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "core/log.h"

namespace tesk {

void runSideBySide(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& fn,
                   const std::vector<std::size_t>& lanes) {
  if (n == 0) return;
  limit = std::clamp<std::size_t>(limit, 1, n);
  const auto laneOf = [&](std::size_t i) { return i < lanes.size() ? lanes[i] : n + i; };

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<std::vector<HeldLine>>> finished(n);
  std::vector<bool> started(n, false);
  std::set<std::size_t> busyLanes;
  std::size_t left = n;

  // Takes the first piece not started whose lane is free: the lane's earlier pieces have then
  // all finished. Returns nothing once every piece has been taken.
  const auto takeNext = [&]() -> std::optional<std::size_t> {
    std::unique_lock lock(mu);
    std::optional<std::size_t> found;
    cv.wait(lock, [&] {
      if (left == 0) return true;
      for (std::size_t i = 0; i < n; ++i) {
        if (!started[i] && !busyLanes.contains(laneOf(i))) {
          found = i;
          return true;
        }
      }
      return false;
    });
    if (!found) return std::nullopt;
    started[*found] = true;
    busyLanes.insert(laneOf(*found));
    --left;
    return found;
  };
  const auto work = [&] {
    while (const auto i = takeNext()) {
      std::vector<HeldLine> lines;
      {
        LogHold hold;
        fn(*i);
        lines = hold.take();
      }
      {
        std::lock_guard lock(mu);
        finished[*i] = std::move(lines);
        busyLanes.erase(laneOf(*i));
      }
      cv.notify_all();
    }
  };

  std::vector<std::thread> workers;
  workers.reserve(limit);
  try {
    for (std::size_t w = 0; w < limit; ++w) workers.push_back(startCallThread(work));
  } catch (...) {
    // Fewer threads than asked for (the system refused more): those that started do the work.
  }
  if (workers.empty()) work();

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
