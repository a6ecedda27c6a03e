// Independent pieces of one call run side by side, with what the operator sees unchanged: each
// piece runs under the call's cancel token, and its log lines are written in the pieces' order,
// as they would have been had the pieces run one after another.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace tesk {

// Runs fn(0) .. fn(n-1) on at most `limit` threads at once (at least one) and returns when all
// are done. Pieces that touch the same thing share a lane: `lanes[i]` is piece i's lane, and the
// pieces of one lane run one after another in index order; with `lanes` empty every piece is a
// lane of its own. The calling thread writes each piece's log lines as soon as the pieces before
// it are done (into the caller's own LogHold, when it has one). Where no thread can be started,
// the pieces run on the calling thread. `fn` must not throw.
void runSideBySide(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& fn,
                   const std::vector<std::size_t>& lanes = {});

}  // namespace tesk
