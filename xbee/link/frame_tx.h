// API frame transmitter.
#pragma once

#include <cstdint>

// Builds the frame named by `text` ("AT"/"FT"+2 letters, "RAT"/"SAT"+2 letters, "TX", "ZC")
// with `n` parameter or data bytes and writes it to the port.  PACKET_ID advances first on every
// call (255 -> 1).  Returns length field + 3, or 0 when nothing was sent (text of no form, "ZC"
// with fewer than 13 bytes, data that would pass the 64-byte frame, output not drained).  A failed
// write closes and reopens the port until it opens, then sends the frame again.
uint8_t xbee_at_tx(const char* text, const uint8_t* data, uint8_t n);
