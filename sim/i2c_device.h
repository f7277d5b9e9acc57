// The I2C device on a simulated remote module's bus: a memory that is written and read back,
// and a sensor that measures on command and signals on SDA when the result is ready.  It sees
// only the levels of SCL and SDA; the module drives them with its pin settings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr std::size_t kSimI2cMemory = 16;
constexpr std::size_t kSimI2cWrittenMax = 255;

// Where the device is in a transfer.  Bits are taken on SCL rising edges; the device changes
// SDA only after a falling edge, as a real bus slave does.
enum class SimI2cBus : uint8_t {
  idle,        // waiting for a start condition
  address,     // receiving the address byte
  data,        // receiving write data
  command,     // receiving a measurement command after the transmission start
  ack,         // ninth clock of a received byte; the device may be pulling SDA low
  send,        // shifting a byte out
  master_ack,  // ninth clock of a sent byte: the master acknowledges or not
  measuring,   // converting; SDA released until ready
};

struct SimI2cDevice {
  // Settings.
  uint8_t address = 0x80;   // the 8-bit address byte, read/write bit 0
  bool no_ack = false;      // acknowledges nothing
  uint8_t nack_byte = 0;    // data byte (from 1) of each write left unacknowledged; 0: none
  bool hold_sda = false;    // holds SDA low for good
  uint8_t ready_after = 0;  // forced samples still busy after a measurement command
  uint16_t measurement = 0x0686;
  std::array<uint8_t, kSimI2cMemory> memory{};

  std::vector<uint8_t> written;  // data bytes of the last write taken (address byte excluded)

  // The transfer under way.
  SimI2cBus state = SimI2cBus::idle;
  SimI2cBus after_ack = SimI2cBus::idle;
  bool pull_sda = false;
  bool master_acked = false;
  bool sending_measurement = false;
  uint8_t shift = 0;
  uint8_t bits = 0;
  uint8_t bit = 0;     // bit being sent, 7..0
  uint8_t out = 0;     // byte being sent
  uint8_t index = 0;   // bytes taken or sent in this transfer
  uint8_t waited = 0;  // forced samples seen while measuring
};

// True while the device pulls SDA low.
bool sim_i2c_pulls_sda(const SimI2cDevice& d);

// The bus lines went from (`scl0`, `sda0`) to (`scl1`, `sda1`), as the master drives them with
// the device's own pull on SDA included: a clock edge, or a start or stop condition.
void sim_i2c_lines(SimI2cDevice& d, bool scl0, bool sda0, bool scl1, bool sda1);

// A forced sample stands for the passing of time: a measurement finishes after `ready_after`.
void sim_i2c_sample(SimI2cDevice& d);
