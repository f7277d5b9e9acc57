// API frame receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "xbee/link/link.h"

// Reads at most one frame into `buf` (128 bytes): 1 ms for the start delimiter, 50 ms for each
// following byte.  Stores the header, the first 124 data bytes and the checksum; longer frames
// (up to XBEE_RX_LENGTH_MAX data bytes) are consumed whole.  Returns the stored bytes before the
// checksum (3..127), or 0 when no valid frame was read (idle line, stray byte, bad checksum, a
// type the module does not send or a length that type cannot have, a byte that did not come in
// time).  A valid frame is taken whole, whatever its data holds.  After a false start only its
// delimiter is dropped: the search for the next frame goes on from the byte after it, and a frame
// found within the false start's announced bytes is marked doubtful (the link's rx_doubtful).  In
// the link's escaped mode the escapes are undone, a delimiter always starts a frame and nothing
// is doubtful.  What it drops is counted in the link's counters.
uint8_t xbee_at_rx(uint8_t* buf);
uint8_t xbee_at_rx(XbeeLink& link, uint8_t* buf);

// xbee_at_rx without its waits, for a caller whose own wait watches the line: looks only at the
// bytes that have arrived.  A frame still arriving at the front is left whole and `*incomplete`
// set; the caller comes back when more bytes are here, or with `cut` once none came for
// XBEE_RX_BYTE_MS, which ends it as xbee_at_rx's byte timeout would.  Otherwise as xbee_at_rx.
inline constexpr int XBEE_RX_BYTE_MS = 50;
uint8_t xbee_rx_arrived(XbeeLink& link, uint8_t* buf, bool cut, bool* incomplete);

// xbee_at_rx without I/O: reads from `in` instead of the port, the end of `in` standing for a
// byte that did not come in time.  Same result and same `buf` (128 bytes) contents; `*used` gets
// the number of bytes taken from `in`, as many as xbee_at_rx would take from the line.  What it
// drops is counted in the link's counters.
uint8_t xbee_rx_parse(std::span<const uint8_t> in, uint8_t* buf, std::size_t* used);
uint8_t xbee_rx_parse(XbeeLink& link, std::span<const uint8_t> in, uint8_t* buf, std::size_t* used);
