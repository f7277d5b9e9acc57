// API frame receiver.
#pragma once

#include <cstdint>

// Reads at most one frame into `buf` (128 bytes): 1 ms for the start delimiter, 50 ms for each
// following byte.  Stores the header, the first 124 data bytes and the checksum; longer frames
// are consumed whole.  Returns the stored bytes before the checksum (3..127), or 0 when no valid
// frame was read (idle line, stray byte, bad checksum, or a byte that did not come in time).
uint8_t xbee_at_rx(uint8_t* buf);
