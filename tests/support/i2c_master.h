// A bit-banged I2C bus master for the tests of the simulated I2C device, whatever carries its
// two lines: `Lines` (the fixture that derives from it) gives scl(bool) and sda(bool), true
// releasing the line to its pull-up, and sda_reads_high().
#pragma once

#include <cstdint>

template <class Lines>
class I2cMaster {
 public:
  void start() {
    sda(true);
    scl(true);
    sda(false);
    scl(false);
  }
  void stop() {
    sda(false);
    scl(true);
    sda(true);
  }
  // Sends a byte and returns whether the device acknowledged it.
  bool put_byte(uint8_t b) {
    for (int i = 7; i >= 0; --i) {
      sda((b >> i) & 1);
      scl(true);
      scl(false);
    }
    sda(true);
    scl(true);
    const bool ack = !lines().sda_reads_high();
    scl(false);
    return ack;
  }
  uint8_t get_byte(bool ack) {
    sda(true);
    uint8_t b = 0;
    for (int i = 7; i >= 0; --i) {
      scl(true);
      if (lines().sda_reads_high()) b |= uint8_t(1u << i);
      scl(false);
    }
    sda(!ack);
    scl(true);
    scl(false);
    sda(true);
    return b;
  }

 private:
  Lines& lines() { return static_cast<Lines&>(*this); }
  void scl(bool high) { lines().scl(high); }
  void sda(bool high) { lines().sda(high); }
};
