// One monotonic clock for every wait of the layer and the program: a Deadline that a wait runs
// against, and the wall clock read together with it, so a pass's time of day and the end of its
// wait come from one reading.  Wall-clock changes never move a Deadline.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <limits>

inline constexpr int64_t NS_PER_MS = 1000000;
inline constexpr int64_t NS_PER_S = 1000000000;

// Nanoseconds on the monotonic clock (the start is arbitrary).
inline int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

// Milliseconds on the monotonic clock.
inline int64_t mono_ms() {
  return mono_ns() / NS_PER_MS;
}

class Deadline {
 public:
  // `ms` from now; 0 or less has passed already.
  explicit Deadline(int64_t ms) : end_(mono_ns() + ms * NS_PER_MS) {}
  // At `end_ns` on the monotonic clock.
  static Deadline at_ns(int64_t end_ns) { return Deadline(end_ns, 0); }
  // One that never passes.
  static Deadline never() { return Deadline(std::numeric_limits<int64_t>::max(), 0); }

  bool passed() const { return mono_ns() >= end_; }
  bool is_never() const { return end_ == std::numeric_limits<int64_t>::max(); }
  int64_t end_ns() const { return end_; }
  // Nanoseconds left, never below 0.
  int64_t left_ns() const { return std::max<int64_t>(end_ - mono_ns(), 0); }
  // Milliseconds left, rounded up so a wait on it does not end just short; never below 0.
  int left_ms() const {
    return static_cast<int>(std::min<int64_t>((left_ns() + NS_PER_MS - 1) / NS_PER_MS, 1 << 30));
  }
  // The time left, but at most `most` ms: for waits that must look up now and then.
  int slice_ms(int most) const { return std::min(left_ms(), most); }
  // The earlier of the two.
  Deadline sooner(const Deadline& other) const { return end_ <= other.end_ ? *this : other; }

 private:
  Deadline(int64_t end_ns, int) : end_(end_ns) {}
  int64_t end_;
};

// The wall clock (CLOCK_REALTIME, not the coarse clock behind time(), which lags behind by up to
// a scheduler tick) and the monotonic instant of the same reading.
struct WallTime {
  time_t sec;
  long nsec;
  int64_t mono;
};

inline WallTime wall_now() {
  timespec wall{};
  const int64_t mono = mono_ns();
  clock_gettime(CLOCK_REALTIME, &wall);
  return {wall.tv_sec, wall.tv_nsec, mono};
}

// The instant at which the wall clock of `t` turns to its next second.
inline Deadline next_wall_second(const WallTime& t) {
  return Deadline::at_ns(t.mono + (NS_PER_S - t.nsec));
}
