// The simulator's event loop: one pseudo-terminal with a link to its slave, the module behind
// it, the timed events (joining taps, unplug and replug), all on one thread with poll().
#pragma once

#include <cstdint>

#include "sim/config.h"

// Monotonic milliseconds, the time base of the loop's timers.
int64_t sim_mono_ms();

// Seconds since the epoch as the local wall clock reads them (the loads follow the time of day).
double sim_local_now();

// Runs until SIGTERM, SIGINT or SIGHUP, then removes the link.  0 after a clean stop; 1 when
// the pseudo-terminal, the link or the frame log cannot be made (with a message on stderr).
// SIGUSR1 powers on a tap that waits to join (or a new one), which joins once permitted;
// SIGUSR2 unplugs the module, and the next SIGUSR2 plugs it in again.
int sim_run(const SimConfig& c);
