/*
 * Keeps one cancel token per call id, with a count of the opens that share it, all under one
 * mutex. Cancelling only signals the token; the entry stays listed until close has been called as
 * often as open.
 */
#include "app/call_registry.h"

#include <algorithm>

namespace tesk::app {

std::shared_ptr<CancelToken> CallRegistry::open(const std::string& id,
                                                const std::string& operation) {
  std::lock_guard lock(mu_);
  Entry& e = calls_[id];
  if (!e.token) {
    e.token = std::make_shared<CancelToken>();
    e.operation = operation;
    e.opened = ++opened_;
  }
  ++e.uses;
  return e.token;
}

void CallRegistry::close(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(id);
  // After two opens of one id uses is 2, so the first close keeps the entry and the second erases
  // it. An unknown id is ignored.
  if (it != calls_.end() && --it->second.uses <= 0) calls_.erase(it);
}

bool CallRegistry::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return false;
  it->second.token->cancel();
  return true;
}

size_t CallRegistry::cancelAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, e] : calls_) e.token->cancel();
  return calls_.size();
}

std::vector<CallUnderWay> CallRegistry::underWay() const {
  std::vector<std::pair<std::uint64_t, CallUnderWay>> found;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : calls_) found.push_back({e.opened, {id, e.operation}});
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CallUnderWay> out;
  out.reserve(found.size());
  for (auto& [order, call] : found) out.push_back(std::move(call));
  return out;
}

}  // namespace tesk::app
