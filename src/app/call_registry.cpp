#include "app/call_registry.h"

namespace tesk::app {

std::shared_ptr<CancelToken> CallRegistry::open(const std::string& id) {
  std::lock_guard lock(mu_);
  Entry& e = calls_[id];
  if (!e.token) e.token = std::make_shared<CancelToken>();
  ++e.uses;
  return e.token;
}

void CallRegistry::close(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(id);
  if (it != calls_.end() && --it->second.uses <= 0) calls_.erase(it);
}

bool CallRegistry::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return false;
  it->second.token->cancel();
  return true;
}

}  // namespace tesk::app
