#include "core/cancel.h"

#include <utility>

namespace tesk {
namespace {

// Per thread, not global: each worker runs one call at a time.
thread_local std::shared_ptr<CancelToken> current;

}  // namespace

bool cancelRequested() { return current && current->cancelled(); }

std::shared_ptr<CancelToken> currentCancelToken() { return current; }

ScopedCancel::ScopedCancel(std::shared_ptr<CancelToken> token)
    : previous_(std::exchange(current, std::move(token))) {}

ScopedCancel::~ScopedCancel() { current = std::move(previous_); }

}  // namespace tesk
