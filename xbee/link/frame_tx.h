// API frame transmitter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
// with fewer than 13 bytes, data that would pass the 64-byte frame, output not drained).  A failed
// write closes and reopens the port until it opens, then sends the frame again.
uint8_t xbee_at_tx(const char* text, const uint8_t* data, uint8_t n);

// 0xFF minus the 8-bit sum of `bytes`: the API checksum of a frame's data.
uint8_t xbee_checksum(std::span<const uint8_t> bytes);

// Builds into `out`, without I/O, the frame that xbee_at_tx would send for `text` and the `n`
// bytes of `data`, with frame id `id` for the forms that carry one and `dest` / `dest_short` as
// destination.  Returns the whole frame's size in bytes (length field + 4), or 0 when the text is
// of no form, "ZC" has fewer than 13 bytes, or the frame would not fit in `out`.
std::size_t xbee_frame_build(std::span<uint8_t> out, const char* text, const uint8_t* data,
                             uint8_t n, uint8_t id, std::span<const uint8_t, 8> dest,
                             std::span<const uint8_t, 2> dest_short);
