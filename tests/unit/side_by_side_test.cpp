// Pieces run side by side: bounded, under the call's cancel token, and logged in their order
// whatever order they finish in.
#include "core/side_by_side.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancel.h"
#include "core/log.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> messages(const std::vector<tesk::HeldLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.message);
  return out;
}

TEST(SideBySide, LogsInThePiecesOrderAndStaysWithinItsBound) {
  // One piece at a time, fewer at once than there are pieces, and a bound above the six pieces.
  for (const size_t limit : {size_t{1}, size_t{3}, size_t{8}}) {
    // Holds back the lines logged during the run, including those of the pieces, until take()
    // hands them over in their final order.
    tesk::LogHold caller;
    std::atomic<int> running{0}, most{0};
    tesk::runSideBySide(6, limit, [&](size_t i) {
      const int now = ++running;
      // Raises the highest count seen without a lock. A failed exchange reloads "seen", so the
      // loop ends once this count is stored or another piece has stored one at least as high.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      TESK_LOG("piece {} begins", i);
      // Later pieces finish first.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (6 - i)));
      TESK_LOG("piece {} ends", i);
      --running;
    });
    std::vector<std::string> want;
    for (int i = 0; i < 6; ++i) {
      want.push_back("piece " + std::to_string(i) + " begins");
      want.push_back("piece " + std::to_string(i) + " ends");
    }
    // Both lines of a piece stay together although the pieces overlapped, so the log reads the
    // same for each limit.
    EXPECT_EQ(messages(caller.take()), want) << "limit " << limit;
    EXPECT_LE(most.load(), static_cast<int>(limit));
    if (limit > 1) {
      EXPECT_GT(most.load(), 1) << "nothing ran side by side";
    }
  }
}

TEST(SideBySide, PiecesOfOneLaneRunOneAfterAnotherInOrderWhileLanesRunAtOnce) {
  // Lanes as a group step gives them: the sub-steps that rewrite one file share a lane. A lane
  // may also come back after another (piece 5 waits for piece 1).
  const std::vector<size_t> lanes{0, 0, 0, 1, 1, 0, 2};
  tesk::LogHold caller;
  std::mutex mu;
  std::vector<std::vector<size_t>> ranInLane(3);
  std::vector<int> inLane(3, 0);
  std::atomic<int> running{0}, most{0};
  bool overlapInLane = false;
  tesk::runSideBySide(
      lanes.size(), 3,
      [&](size_t i) {
        const size_t lane = lanes[i];
        {
          // The counter and the lists are shared by the pieces, hence the lock. It is released
          // before the sleep, as holding it would itself keep the lanes from overlapping.
          std::lock_guard lock(mu);
          if (++inLane[lane] > 1) overlapInLane = true;
          ranInLane[lane].push_back(i);
        }
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        TESK_LOG("piece {}", i);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        --running;
        // The lane is marked free only as the last act of the piece, so the check for overlap
        // covers the sleep as well.
        std::lock_guard lock(mu);
        --inLane[lane];
      },
      lanes);
  EXPECT_FALSE(overlapInLane);
  // Piece 5 comes after 2 although pieces of another lane lie between them.
  EXPECT_EQ(ranInLane[0], (std::vector<size_t>{0, 1, 2, 5}));
  EXPECT_EQ(ranInLane[1], (std::vector<size_t>{3, 4}));
  EXPECT_GT(most.load(), 1) << "the lanes did not run side by side";
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(messages(caller.take()),
            (std::vector<std::string>{"piece 0", "piece 1", "piece 2", "piece 3", "piece 4",
                                      "piece 5", "piece 6"}));
}

TEST(SideBySide, NestedPiecesKeepTheWholeOrderAndTheCallsCancelReachesEveryPiece) {
  tesk::LogHold caller;
  tesk::runSideBySide(2, 2, [](size_t outer) {
    TESK_LOG("server {}", outer);
    tesk::runSideBySide(3, 3, [outer](size_t inner) {
      // The inner pieces sleep 15, 10 and 5 ms, so the last one finishes first and the order has
      // to come from the log, not from luck.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (3 - inner)));
      TESK_LOG("server {} check {}", outer, inner);
    });
  });
  // Each outer piece's lines come as one block with its inner pieces inside, so the order holds at
  // both levels.
  EXPECT_EQ(messages(caller.take()),
            (std::vector<std::string>{"server 0", "server 0 check 0", "server 0 check 1",
                                      "server 0 check 2", "server 1", "server 1 check 0",
                                      "server 1 check 1", "server 1 check 2"}));

  auto token = std::make_shared<tesk::CancelToken>();
  tesk::ScopedCancel scope(token);
  // Cancelled before the run starts. The pieces are still called, and each must see the caller's
  // token itself; the run does not skip them.
  token->cancel();
  std::atomic<int> sawCancel{0};
  tesk::runSideBySide(4, 2, [&](size_t) { sawCancel += tesk::cancelRequested() ? 1 : 0; });
  EXPECT_EQ(sawCancel.load(), 4);
}

}  // namespace
