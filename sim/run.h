// The simulator's event loop: one pseudo-terminal with a link to its slave, the module behind
// it, the timed events (joining taps, unplug and replug), all on one thread with poll().
#pragma once

#include "sim/clock.h"  // the loop's clocks, also for tools that drive the module directly
#include "sim/config.h"

// Runs until SIGTERM, SIGINT or SIGHUP, then removes the link.  0 after a clean stop; 1 when
// the pseudo-terminal, the link or the frame log cannot be made (with a message on stderr).
// SIGUSR1 powers on a tap that waits to join (or a new one), which joins once permitted;
// SIGUSR2 unplugs the module, and the next SIGUSR2 plugs it in again.
int sim_run(const SimConfig& c);
