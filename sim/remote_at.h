// One simulated remote XBee module (not a tap): its AT parameters, the levels on its pins, its
// analogue readings, a serial sink, and an I2C device wired to DIO11 (SCL) and DIO12 (SDA).
// What it answers to an AT command comes from here; the frames around it do not.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "sim/frame.h"
#include "sim/i2c_device.h"

constexpr uint8_t kSimRemoteScl = 11;  // DIO11 (P1)
constexpr uint8_t kSimRemoteSda = 12;  // DIO12 (P2)

struct SimRemote {
  SimAddr addr{};
  std::map<std::string, SimBytes, std::less<>> at;  // AT parameters, pin functions included
  uint16_t inputs = 0xFFFF;                         // levels of DIO0..DIO15 read by digital inputs
  std::array<uint16_t, 4> adc{0x0100, 0x0200, 0x0300, 0x0380};
  SimBytes serial;   // serial data received so far
  std::string sink;  // file the serial data is appended to; empty: none
  SimI2cDevice i2c;
};

// A module with factory settings at `addr`, network address `my`.
SimRemote sim_remote_factory(const SimAddr& addr, uint16_t my);

// The function (0..5) of pin DIO`dio`: D0..D7 and P0..P2 (DIO10..12); 0 for the others.
uint8_t sim_remote_pin(const SimRemote& r, uint8_t dio);

// Applies the AT command `cmd` (two letters) with `param` (empty: a query) and returns its
// status; the value a query answers goes to `value`.  Setting a pin moves the I2C lines.
uint8_t sim_remote_at(SimRemote& r, std::string_view cmd, std::span<const uint8_t> param,
                      SimBytes& value);
