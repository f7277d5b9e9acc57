/*
 * Reads the system clocks: monotonic time cut to whole milliseconds, and real time shifted by the
 * local zone's current UTC offset.
 */
#include "sim/clock.h"

#include <ctime>

int64_t sim_mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

double sim_local_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &lt);
  return static_cast<double>(ts.tv_sec + lt.tm_gmtoff) + static_cast<double>(ts.tv_nsec) / 1e9;
}
