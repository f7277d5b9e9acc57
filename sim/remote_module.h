// Simulated remote XBee modules (not taps): configurable pins and samples, supply voltage, a
// serial sink, and an I2C device wired to DIO11 (SCL) and DIO12 (SDA).
//
// Option text: comma-separated items KEY=VALUE or FLAG, keys case-insensitive; the items are
// listed by sim_remote_options_help().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Adds a remote module at `addr` (8 bytes) with an option text (may be empty or null).  False
// when the address is taken, no room is left (8 modules), or the options do not parse.
bool sim_remote_add(const uint8_t* addr, const char* options);

// True when `addr` (8 bytes) is a simulated remote module.
bool sim_remote_known(const uint8_t* addr);

// Handles one frame addressed to a remote module: `data` is the frame data, frame type first
// (0x17 remote AT command request or 0x10 transmit request), `len` its length.  Appends the
// frame data (type first, without delimiter, length or checksum) of every reply to `replies`.
// Requests with frame id 0 are applied and get no reply; frames too short are ignored.
void sim_remote_handle(const uint8_t* data, std::size_t len,
                       std::vector<std::vector<uint8_t>>& replies);

// Serial data the module at `addr` has received so far (empty for an unknown address).
std::vector<uint8_t> sim_remote_serial(const uint8_t* addr);

// Data bytes of the last I2C write that the module's device took (its address byte excluded).
std::vector<uint8_t> sim_remote_i2c_written(const uint8_t* addr);

// The option items, one per line with their defaults, for a program's --help.
const char* sim_remote_options_help();

// Removes every remote module.
void sim_remote_clear();
