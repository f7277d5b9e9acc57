// Module start-up and reset.
#pragma once

#include <cstdint>

// Opens COM `port` (1..64), the path in xbee_com_path when one is set, or the first of COM10 down
// to COM1 that opens (port 0); shows the banner, resets the module and shows its address and
// role.  Returns the non-zero result of xbee_reset; ends the process with status -1 on failure.
uint8_t xbee_init(uint8_t port);

// Checks API firmware ("ATVR" three times), restarts the module ("ATFR"), sets API mode 1 and
// blinks P0.  Returns the non-zero "ATFR" result; ends the process with status -1 on failure.
uint8_t xbee_reset();

// Reads the module's own 64-bit address ("ATSH", "ATSL") into `address` (8 bytes).  1 when both
// halves were read, else 0.
uint8_t xbee_myaddress(uint8_t* address);

// Waits `ms` milliseconds, keeping frames that arrive in the frame cache while it has room.
// Returns the number of frames cached.
uint32_t xbee_delay(uint32_t ms);
