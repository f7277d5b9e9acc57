// The tap monitor's spine: start-up and the timed main loop.  Its rooms: the radio glue
// (app/radio.h), the command line (app/command_line.h), the keys (app/keys.h), the timetable
// (app/timetable.h), the loop's state (app/loop_state.h) and its one wait (app/loop_wait.h).
#pragma once

#include <ctime>

#include "app/command_line.h"
#include "app/keys.h"
#include "app/loop_state.h"
#include "app/loop_wait.h"
#include "app/radio.h"
#include "app/taps.h"
#include "app/timetable.h"

// One pass of the main loop at local time `now` with `key` (a character, or NO_KEY): timetable,
// lastDate, one receive attempt, the key.  True when a quit key ended the program.
bool loopPass(TapTable& t, LoopState& st, const std::tm& now, int key);

// Between passes: while the link is down, one step of bringing it back (at once when the serial
// device node has just come back, else at the link's pace).  A port that is back is checked for a
// module that answers as configured (API options 1, stack profile 2); one that does not is
// brought up again as at start (initXBeePort).  Then every tap is asked for its power, so
// readings resume without waiting for the timetable.
void recoverLink(TapTable& t, LoopState& st);

// One pass of runMonitor at wall-clock second `now`: first the timetable of every second that a
// late pass passed over since st.lastTick, each once and in order (of a longer gap the last
// LOOP_CATCH_UP_MAX seconds, the minutes before them as one minute tick at the first of them, after
// the hourly summarising when the rest of the gap crossed an hour),
// then loopPass's work, the receive taking only a frame that has arrived whole (`lineReady`: the
// wait found the line readable or bytes held).  True when a quit key ended the program.
bool loopPassAt(TapTable& t, LoopState& st, std::time_t now, int key, bool lineReady);

// Runs passes until a quit key or a stop signal (after the pass it came in: a time stamp and
// "Bye!").  Returns 0.
int runMonitor(TapTable& t, LoopState& st);

// The whole program: main() calls it.  Process status: 0 on quit, refusal or help; 255 after the
// "EXIT:" text when the module cannot be brought up or the command line is refused.
int vantorMain(int argc, const char* const* argv);
