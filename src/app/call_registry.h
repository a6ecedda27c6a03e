// The calls the page has under way, by the identity the page gave each one, so that the operator
// can cancel one (CancelCall). A call is registered when it is queued and removed when it has
// answered. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancel.h"

namespace tesk::app {

class CallRegistry {
 public:
  // The token of call `id`, registered until the matching `close`.
  std::shared_ptr<CancelToken> open(const std::string& id);
  void close(const std::string& id);
  // Cancels call `id`; false when no such call is queued or running.
  bool cancel(const std::string& id);

 private:
  struct Entry {
    std::shared_ptr<CancelToken> token;
    int uses = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> calls_;
};

}  // namespace tesk::app
