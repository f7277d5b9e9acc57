// The tests and tools wait on the product's monotonic Deadline (xbee/port/deadline.h); a
// Stopwatch measures what a step took.  Wall-clock changes never move either.
#pragma once

#include <cstdint>

#include "xbee/port/deadline.h"

// Seconds on the monotonic clock, for measurements finer than a millisecond.
double mono_s();

class Stopwatch {
 public:
  Stopwatch() : start_(mono_s()) {}
  long ms() const { return static_cast<long>((mono_s() - start_) * 1000.0); }
  double seconds() const { return mono_s() - start_; }
  void restart() { start_ = mono_s(); }

 private:
  double start_;
};

// Milliseconds that `fn` took.
template <class Fn>
long elapsed_ms(Fn&& fn) {
  const Stopwatch watch;
  fn();
  return watch.ms();
}
