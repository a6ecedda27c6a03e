// The clock seam: wall time for the texts a result shows, a steady reading for durations (a clock
// set back or forward meanwhile never bends one), a pause, and the local calendar time of a
// moment. Code that measures or stamps takes a `const Clock&` defaulting to systemClock(), so a
// test hands in a clock it moves by hand. The system clock is stateless and safe from any thread;
// a replacement must be as safe as the code it is handed to needs.
#pragma once

#include <chrono>
#include <ctime>

namespace tesk {

// Both clocks read at one moment.
struct ClockReading {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
  // Returns after `d` has passed on this clock.
  virtual void sleepFor(std::chrono::steady_clock::duration d) const = 0;

  ClockReading now() const { return {wallNow(), steadyNow()}; }
};

// The machine's clocks. The object lives for the whole process.
const Clock& systemClock();

struct LocalTime {
  int year, month, day, hour, minute, second;
  long gmtOffsetSeconds;
};
// `t` in the machine's time zone, with that zone's offset from UTC at that moment.
LocalTime toLocalTime(std::time_t t);

}  // namespace tesk
