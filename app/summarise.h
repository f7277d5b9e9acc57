// Triggers of the hourly summarising of the tap logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "app/taps.h"

// While a run places its files: "c YYYY/MM/DD" or "C" (synced before the first file is placed,
// removed once all are in place and their directories synced).
inline constexpr const char* SUMMARY_RUN_FILE = "data/summary_run.txt";
// The newest day summarised whole (YYYY/MM/DD): a run after it had ended reached it.
inline constexpr const char* SUMMARY_WHOLE_FILE = "data/summarised.txt";

// Summarises the day `date` (YYYY/MM/DD) of the logs of the first `t.count` taps of `t` into data
// files and pages (power only).  Returns 0.
int compressData(const char* date, const TapTable& t);
// The same for the taps at the first `count` addresses of `ieee`.
int compressData(const char* date, std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count);

// As compressData for every day of the logs.  Returns 0.
int compressDataAll(const TapTable& t);
int compressDataAll(std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count);

// At start: removes temporary names a cut left, redoes the run that a cut stopped while placing
// its files, then summarises every day after the newest day summarised whole, so none stays as
// an hourly run left it.
void summariseAtStart(const TapTable& t);

// Set from another thread to end a run after the tap it is at (the stop of the program).
extern std::atomic<bool> summarise_stop;
