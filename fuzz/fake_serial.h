// The serial line and the clock of the fuzz targets, as the default link's port operations:
// received bytes come from the fuzz input, and time is virtual so that every wait returns at
// once.
//
// The input is used from both ends: the line delivers bytes from its front, and the harness (or
// the module stand-in below) takes its decisions from its back, so the two never overlap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xbee/link/link.h"

// The line's port operations; fake_serial_feed puts the default link on them.
XbeePortOps fake_serial_ops();

// Makes `data` the bytes the line will deliver, from the first; resets the virtual clock, stops
// the module stand-in and forgets answers not yet read.  The default link runs on the line from
// then on.
void fake_serial_feed(const uint8_t* data, std::size_t size);

// Line bytes of the input not yet delivered (answers of the stand-in not counted).
std::size_t fake_serial_left();

// Answers not yet read, in bytes.
std::size_t fake_serial_pending();

// One decision byte from the back of the input, or -1 when the input is used up.
int fake_serial_take();

// With `on`, writes are answered as a module and its remote devices would: every local or
// remote AT command that asks for an answer (0x08, 0x17 with a frame id) and every explicit
// addressing frame (0x11) takes one decision byte c and gets, after the bytes already waiting:
//   c bit 7        no answer;
//   c bits 0..4    number of answer data bytes, taken as decision bytes;
//   c bit 5        the answer carries the previous frame id (a late answer);
//   c bit 6        0x08/0x17: the status is one more decision byte (else 0);
//                  0x11: a transmit status frame (0x8B) comes before the reply.
// The reply to 0x11 is an explicit receive frame (0x91) from the addressed device with the
// request's endpoints swapped, its cluster and profile.  Every answer has a good checksum.
void fake_serial_answer(bool on);

// Moves the virtual millisecond clock on.
void fake_serial_advance(uint32_t ms);

// The virtual millisecond clock.
uint32_t fake_serial_now();
