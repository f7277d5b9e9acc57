// API frame transmitter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "xbee/link/link.h"

// What the start of a command text names: "AT"/"FT" + 2 letters (local AT, FT without a frame
// id), "RAT"/"SAT" + 2 letters (remote AT, SAT without a frame id), "TX" (transmit request),
// "ZC" (explicit addressing, 13 bytes at least).
struct XbeeTextForm {
  uint8_t type;         // XBEE_FRAME_AT, _REMOTE_AT, _TX or _EXPLICIT_TX
  bool with_id;         // the frame carries the frame id, else 0 in its place
  std::size_t letters;  // index of the two command letters in the text; 0 when it names none
  bool complete;        // the text holds the letters its form names
  uint8_t min_data;     // fewest parameter or data bytes the form is sent with
};

// False when `text` (may be null) starts with none of the forms.  Only the characters a form
// names are looked at, and never past the text's end.
bool xbee_text_form(const char* text, XbeeTextForm* form);

// Builds the frame named by `text` ("AT"/"FT"+2 letters, "RAT"/"SAT"+2 letters, "TX", "ZC")
// with `n` parameter or data bytes and writes it to the port.  PACKET_ID advances first on every
// call (255 -> 1).  Returns length field + 3, or 0 when nothing was sent (text of no form, "ZC"
// with fewer than 13 bytes, data that would pass the 64-byte frame, output not drained, the link
// down).  A failed write closes the port, prints "RESET serial" and reopens it once; when it
// opens the frame is sent again, else the link is down (xbee_link_down) and the result is 0.
uint8_t xbee_at_tx(const char* text, const uint8_t* data, uint8_t n);
uint8_t xbee_at_tx(XbeeLink& link, const char* text, const uint8_t* data, uint8_t n);

// True from a write that failed with the port not reopening until xbee_link_recover brings it
// back.  Meanwhile nothing is written: xbee_at_tx returns 0 and xbee_tx_rx fails at once with
// code 11, without its pause.  The recovery is the caller's, between its passes.
bool xbee_link_down();
bool xbee_link_down(const XbeeLink& link);

// One step of bringing a down link back; returns at once.  When the link is down and the last
// try lies 6 s back (the pace at which a pulled adapter is looked for): closes the port, prints
// "RESET serial" and reopens it, then sends the frame whose write failed.  1 when the link is up
// (also when it never went down), else 0.
// The module behind a reopened port may have been reset or replaced: checking it is the caller's.
uint8_t xbee_link_recover();
uint8_t xbee_link_recover(XbeeLink& link);

// Marks the link down (the next xbee_link_recover tries at once) or up; for a caller that found
// the line gone by other means, and for tests.
void xbee_link_set_down(bool down);
void xbee_link_set_down(XbeeLink& link, bool down);

// 0xFF minus the 8-bit sum of `bytes`: the API checksum of a frame's data.
uint8_t xbee_checksum(std::span<const uint8_t> bytes);

// Builds into `out`, without I/O, the frame that xbee_at_tx would send for `text` and the `n`
// bytes of `data`, with frame id `id` for the forms that carry one and `dest` / `dest_short` as
// destination.  Returns the whole frame's size in bytes (length field + 4), or 0 when the text is
// of no form, "ZC" has fewer than 13 bytes, or the frame would not fit in `out`.
std::size_t xbee_frame_build(std::span<uint8_t> out, const char* text, const uint8_t* data,
                             uint8_t n, uint8_t id, std::span<const uint8_t, 8> dest,
                             std::span<const uint8_t, 2> dest_short);

// The whole frame `frame` (delimiter first) as the escaped mode (AP=2) sends it, into `out`:
// every byte after the delimiter that is 0x7E, 0x7D, 0x11 or 0x13 becomes 0x7D and the byte XOR
// 0x20.  Returns its size, or 0 when it does not fit in `out` (twice the frame always does).
std::size_t xbee_escape(std::span<const uint8_t> frame, std::span<uint8_t> out);
