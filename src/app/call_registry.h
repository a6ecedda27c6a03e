// The calls the page has under way, by the identity the page gave each one, so that the operator
// can cancel one (CancelCall) and closing the window can cancel them all. Owned by the
// Dispatcher, which registers a call when it is queued and removes it when it has answered.
// The tokens it hands out are shared with the threads running the calls. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cancel.h"

namespace tesk::app {

struct CallUnderWay {
  std::string id;
  std::string operation;
};

class CallRegistry {
 public:
  // The token of call `id` (running `operation`), registered until the matching `close`.
  std::shared_ptr<CancelToken> open(const std::string& id, const std::string& operation = {});
  void close(const std::string& id);
  // Cancels call `id`; false when no such call is queued or running.
  bool cancel(const std::string& id);
  // Cancels every registered call; how many there were.
  size_t cancelAll();
  // The registered calls in the order they were opened.
  std::vector<CallUnderWay> underWay() const;

 private:
  struct Entry {
    std::shared_ptr<CancelToken> token;
    std::string operation;
    std::uint64_t opened = 0;
    int uses = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> calls_;
  std::uint64_t opened_ = 0;
};

}  // namespace tesk::app
