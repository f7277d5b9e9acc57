#include "harness/deadline.h"

#include <time.h>

#include <algorithm>

namespace {

timespec mono_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

}  // namespace

int64_t mono_ms() {
  const timespec ts = mono_now();
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

double mono_s() {
  const timespec ts = mono_now();
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int Deadline::left_ms() const {
  return static_cast<int>(std::clamp<int64_t>(end_ - mono_ms(), 0, 1 << 30));
}

int Deadline::slice_ms(int most) const {
  return std::min(left_ms(), most);
}
