// The machine's clocks through the standard library, the same on every system; only the local
// calendar time needs a system call (clock_<system>.cpp).
#include "platform/clock.h"

#include <thread>

namespace tesk {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steadyNow() const override {
    return std::chrono::steady_clock::now();
  }
  void sleepFor(std::chrono::steady_clock::duration d) const override {
    std::this_thread::sleep_for(d);
  }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace tesk
