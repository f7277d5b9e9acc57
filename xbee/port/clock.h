// Millisecond time base, waits and coarse counters.
#pragma once

#include <cstdint>

// The millisecond clock: a monotonic count of milliseconds as a signed 32-bit value that wraps.
int32_t clock_ms();

// Waits until the clock passes its value at entry plus `ms` (at least `ms` milliseconds, and at
// least one tick for 0), sleeping rather than spinning; ends early once a stop is asked for
// (kbd_stop), so no delay holds up the program's end.  Returns the last clock value read.
int32_t wait_millisec(int32_t ms);

// The end test of wait_millisec on the wrapping clock: true once `now` lies past `end` (within
// half the clock's range).
bool wait_millisec_passed(int32_t now, int32_t end);

// Does nothing.
void wait_millisec_250();

// The millisecond clock divided by 3 (3 ms units), unsigned 32-bit.
uint32_t timera();

// timera() - t0, wrapping.
uint32_t past_time(uint32_t t0);

// Calendar time in seconds modulo 256.
uint8_t time1s256();
