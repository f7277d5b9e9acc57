// Simulated remote XBee modules (not taps): configurable pins and samples, supply voltage, a
// serial sink, and an I2C device wired to DIO11 (SCL) and DIO12 (SDA).
//
// Option text: comma-separated items, keys case-insensitive, numbers in hex unless noted.
//   dd=XX        low byte of the device type identifier (DD answers 00 03 00 XX); default 00
//   vr=XXXX      firmware version; default 23A7
//   my=XXXX      16-bit network address; default 1000 + the module's slot (1..8)
//   batt=XXXX    raw supply voltage reading ("%V"); default 0A3D (3066 mV)
//   in=XXXX      levels of DIO0..DIO15 seen by pins set as digital inputs (bit n = DIOn high);
//                default FFFF (pull-ups).  DIO11 and DIO12 read the I2C bus instead
//   ad0..ad3=XXXX  analogue readings of AD0..AD3; default 0100 0200 0300 0380
//   D0..D7=N, P0..P2=N  initial pin function 0..5; default D0, D5, D7 and P0 1, the rest 0
//   sink=PATH    also append every byte of received serial data to this file (no commas)
//   i2c=XX       the I2C device's 8-bit address byte (read/write bit ignored); default 80
//   mem=HEX..    the device's 16-byte memory, read from its start and overwritten by writes
//   meas=XXXX    measurement result (14 bits; its top bit is the ready signal); default 0686
//   ready=N      forced samples (decimal) that still see SDA high after a measurement command
//   nack         the device acknowledges nothing
//   nackbyte=N   the device does not acknowledge data byte N (decimal, from 1) of each write
//   sdalow       the device holds SDA low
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

// Removes every remote module.
void sim_remote_clear();
