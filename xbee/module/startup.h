// Module start-up and reset.
#pragma once

#include <cstdint>

#include "xbee/link/link.h"

// Opens COM `port` (1..64), the path in xbee_com_path when one is set, or the first of COM10 down
// to COM1 that opens (port 0); shows the banner, resets the module and shows its address and
// role.  Returns the non-zero result of xbee_reset, or 0 on failure with xbee_start_failure
// telling why; nothing is shown of a failure, and the program is expected to end (status 255).
uint8_t xbee_init(uint8_t port);
uint8_t xbee_init(XbeeLink& link, uint8_t port);

// Checks API firmware ("ATVR" three times), restarts the module ("ATFR"), sets API mode 1 and
// blinks P0.  Returns the non-zero "ATFR" result, or 0 on failure (xbee_start_failure): no
// version query answered, an answer with a role no module has, or the restart refused.
uint8_t xbee_reset();
uint8_t xbee_reset(XbeeLink& link);

// Why the last xbee_init or xbee_reset returned 0; None after a success.
XbeeStartFailure xbee_start_failure();
XbeeStartFailure xbee_start_failure(const XbeeLink& link);

// Shows the "EXIT:" text of the last start-up failure where it belongs: "EXIT:Serial Open
// Error\n" on standard error (with the device path in parentheses when one was given), the
// module's faults on the cleared display.  Nothing after a success.
void xbee_show_start_failure();
void xbee_show_start_failure(const XbeeLink& link);

// The banner that start-up shows on the cleared display before it resets the module.
void xbee_show_banner();

// A role byte that a module answers to "ATVR" (coordinator, router, end device), and the label
// the banner shows for it ("" for none).
bool xbee_known_role(uint8_t role);
const char* xbee_role_label(uint8_t role);

// Reads the module's own 64-bit address ("ATSH", "ATSL") into `address` (8 bytes).  1 when both
// halves were read, else 0.
uint8_t xbee_myaddress(uint8_t* address);
uint8_t xbee_myaddress(XbeeLink& link, uint8_t* address);

// Waits `ms` milliseconds, keeping frames that arrive in the frame cache while it has room.
// Returns the number of frames cached.
uint32_t xbee_delay(uint32_t ms);
uint32_t xbee_delay(XbeeLink& link, uint32_t ms);
