// Simulated remote XBee modules (not taps): configurable pins and samples, supply voltage, a
// serial sink, and an I2C device wired to DIO11 (SCL) and DIO12 (SDA).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Adds a remote module at `addr` (8 bytes) with an option text (may be empty; its meaning
// belongs to this module).  False when the address is taken or no room is left.
bool sim_remote_add(const uint8_t* addr, const char* options);

// True when `addr` (8 bytes) is a simulated remote module.
bool sim_remote_known(const uint8_t* addr);

// Handles one frame addressed to a remote module: `data` is the frame data, frame type first
// (0x17 remote AT command request or 0x10 transmit request), `len` its length.  Appends the
// frame data (type first, without delimiter, length or checksum) of every reply to `replies`.
void sim_remote_handle(const uint8_t* data, std::size_t len,
                       std::vector<std::vector<uint8_t>>& replies);
