// The serial line and the clock of the fuzz targets: received bytes come from the fuzz input,
// writes vanish, and time is virtual so that every wait returns at once.
#pragma once

#include <cstddef>
#include <cstdint>

// Makes `data` the bytes the line will deliver, from the first, and resets the virtual clock.
void fake_serial_feed(const uint8_t* data, std::size_t size);

// Bytes of the input not yet delivered.
std::size_t fake_serial_left();
