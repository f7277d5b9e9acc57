// The simulator's two clocks: a monotonic one for its timers, and local wall-clock time for the
// taps' loads, which follow the time of day.
#pragma once

#include <cstdint>

// Monotonic milliseconds, the time base of the loop's timers.
int64_t sim_mono_ms();

// Seconds since the epoch as the local wall clock reads them.
double sim_local_now();
