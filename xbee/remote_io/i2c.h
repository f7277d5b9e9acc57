// I2C bus bit-banged on two pins of a remote module (DIO11 SCL, DIO12 SDA).
#pragma once

#include <cstdint>

#include "xbee/link/link.h"

// Internal steps, public for tests.  Line 1 SCL, 2 SDA; level 0 low, 1 released.
uint8_t _xbee_i2c(uint8_t line, uint8_t level,
                  uint8_t* buf);  // NOLINT(bugprone-reserved-identifier)
uint8_t _xbee_i2c(XbeeLink& link, uint8_t line, uint8_t level,
                  uint8_t* buf);                        // NOLINT(bugprone-reserved-identifier)
uint8_t _xbee_i2c_start(uint8_t* buf);                  // NOLINT(bugprone-reserved-identifier)
uint8_t _xbee_i2c_start(XbeeLink& link, uint8_t* buf);  // NOLINT(bugprone-reserved-identifier)
uint8_t _xbee_i2c_tx(uint8_t byte, uint8_t* buf);       // NOLINT(bugprone-reserved-identifier)
uint8_t _xbee_i2c_tx(XbeeLink& link, uint8_t byte,
                     uint8_t* buf);  // NOLINT(bugprone-reserved-identifier)

// Bus check: attempts left (3, 2, 1) when the bus was found idle, 0 when never.
uint8_t xbee_i2c_init(const uint8_t* address);
uint8_t xbee_i2c_init(XbeeLink& link, const uint8_t* address);

// Writes `len` bytes to `device` (8-bit address byte).  `len` when the address was
// acknowledged, else 0.
uint8_t xbee_i2c_write(const uint8_t* address, uint8_t device, const uint8_t* data, uint8_t len);
uint8_t xbee_i2c_write(XbeeLink& link, const uint8_t* address, uint8_t device, const uint8_t* data,
                       uint8_t len);

// Reads `count` bytes from `device` (count 0: measurement mode, `device` is the command).
// Returns the number of bytes read.
uint8_t xbee_i2c_read(const uint8_t* address, uint8_t device, uint8_t* buf, uint8_t count);
uint8_t xbee_i2c_read(XbeeLink& link, const uint8_t* address, uint8_t device, uint8_t* buf,
                      uint8_t count);
