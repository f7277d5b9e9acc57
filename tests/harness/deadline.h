// One monotonic clock for every wait of the tests and tools: a Deadline that a wait runs
// against, and a Stopwatch for what a step took.  Wall-clock changes never move either.
#pragma once

#include <cstdint>

// Milliseconds on the monotonic clock (the start is arbitrary).
int64_t mono_ms();
// Seconds on the monotonic clock, for measurements finer than a millisecond.
double mono_s();

class Deadline {
 public:
  // `ms` from now; 0 or less has passed already.
  explicit Deadline(int ms) : end_(mono_ms() + ms) {}

  bool passed() const { return mono_ms() >= end_; }
  // Milliseconds left, never below 0: the timeout to give poll().
  int left_ms() const;
  // The time left, but at most `most` ms: for waits that must look up now and then.
  int slice_ms(int most) const;

 private:
  int64_t end_;
};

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
