#include "core/cancel.h"

#include <utility>

namespace tesk {
namespace {

// Per thread, not global: each worker runs one call at a time. The thread's variable is a plain
// pointer to the token its innermost ScopedCancel owns: nothing to destroy when the thread ends
// (MinGW's runtime runs destructors of thread-locals after their storage is gone).
thread_local const std::shared_ptr<CancelToken>* current = nullptr;

}  // namespace

bool cancelRequested() { return current && *current && (*current)->cancelled(); }

std::shared_ptr<CancelToken> currentCancelToken() {
  return current ? *current : std::shared_ptr<CancelToken>();
}

ScopedCancel::ScopedCancel(std::shared_ptr<CancelToken> token)
    : token_(std::move(token)), previous_(std::exchange(current, &token_)) {}

ScopedCancel::~ScopedCancel() { current = previous_; }

}  // namespace tesk
