// Per-tap CSV log of energy readings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "xbee/port/deadline.h"

// "tap_XXXXXXXX.csv" and its NUL.
inline constexpr std::size_t TAP_LOG_NAME_SIZE = 17;
using TapLogName = std::array<char, TAP_LOG_NAME_SIZE>;

// The log name of a tap: "tap_" + address bytes 4..7 in upper-case hex + ".csv".
TapLogName tapLogName(const uint8_t* ieee);

// Appends "YYYY/MM/DD,hh:mm, power, energy, elapsed" to the tap's log (power -1 while not read
// yet, TAP_POWER_UNKNOWN).  0 written; -1 when the
// file cannot be opened ("Failed fopen" on stderr), the line does not reach it ("Failed fwrite";
// the log keeps no part of it) or the clock stands outside 2000..2099 (an "ERROR:Clock not set"
// line, at most one a minute).  Energy in Wh, power in W, elapsed in s.
int saveTapData(const uint8_t* ieee, double powSum, double power, uint32_t elapsed);

// No further clock error line until then: the last one came less than a minute ago.
extern Deadline tap_log_clock_error_quiet;
