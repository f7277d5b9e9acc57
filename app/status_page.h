// The status web page of all taps.
#pragma once

#include <cstdint>
#include <span>

#include "app/monitor.h"

inline constexpr const char* STATUS_PAGE_FILE = "examples/htdocs/index.html";

// Replaces examples/htdocs/index.html (Shift_JIS, CR LF) with the first `count` taps' state.  0
// when written or when the file cannot be created (nothing written, nothing reported); EOF when
// writing it failed (the old page stays).
int htmlOut(std::span<const uint8_t, TAP_IEEE_BYTES> ieee,
            std::span<const char, TAP_NAME_BYTES> name, std::span<const double, TAP_MAX> powSum,
            std::span<const double, TAP_MAX> power, std::span<const uint32_t, TAP_MAX> elapsed,
            std::span<const int32_t, TAP_MAX> flag, int count);

// Bar width in the power cell: power / 10 + 1 truncated, 101 above 1000 W.
int statusBarWidth(double power);
