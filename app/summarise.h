// Triggers of the hourly summarising of the tap logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "app/taps.h"

// Summarises the day `date` (YYYY/MM/DD) of each of the first `count` taps' logs into data files
// and pages (power only).  Returns 0.
int compressData(const char* date, std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count);

// As compressData for every day of the logs.  Returns 0.
int compressDataAll(std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count);

// Set from another thread to end a run after the tap it is at (the stop of the program).
extern std::atomic<bool> summarise_stop;
