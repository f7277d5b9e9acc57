// The loop's one wait: the line, the keys, the wake descriptors of the background threads and the
// sinks, and the clock, in one poll against one Deadline.
#pragma once

#include "app/keys.h"
#include "app/loop_state.h"

// Read end of an eventfd or pipe (non-blocking) that other parts write to when the loop should run
// a pass now; -1 (the default) for none.  The loop drains it whenever it polls readable.
extern int monitor_wake_fd;

// The loop's one wait: until a byte on the line (at once when frames or bytes are held already),
// a key, a write to monitor_wake_fd or a sink's wake descriptor, a stop signal, or `until`. Returns
// the key typed (NO_KEY for none); sets `lineReady` when the line has something to read.
int loopWait(LoopState& st, bool& lineReady, const Deadline& until);
// loopWait until the next second of the wall clock.
int loopWait(LoopState& st, bool& lineReady);
