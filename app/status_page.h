// The status web page of all taps.
#pragma once

#include <cstdint>
#include <span>

#include "app/taps.h"
#include "pages/file_out.h"

inline constexpr const char* STATUS_PAGE_FILE = "examples/htdocs/index.html";

// Replaces examples/htdocs/index.html (Shift_JIS, CR LF) with the state of the first `t.count`
// taps, each name linked to its redirect page htdocs/tap_XXXXXXXX.csv.html when that exists.  0
// when written or when the file cannot be created (nothing written); EOF when writing it failed
// (the old page stays).  A failure is said on stderr once, until the page is written again.
int htmlOut(const TapTable& t);
// The same for the first `count` slots of the column arrays.
int htmlOut(std::span<const uint8_t, TAP_IEEE_BYTES> ieee,
            std::span<const char, TAP_NAME_BYTES> name, std::span<const double, TAP_MAX> powSum,
            std::span<const double, TAP_MAX> power, std::span<const uint32_t, TAP_MAX> elapsed,
            std::span<const int32_t, TAP_MAX> flag, int count);

// Bar width in the power cell: power / 10 + 1 truncated, 101 above 1000 W.
int statusBarWidth(double power);

// One tap as its two rows of the page show it.
struct StatusRow {
  std::span<const uint8_t, TAP_ADDR_SIZE> ieee;
  std::span<const char, TAP_NAME_SIZE> name;  // NUL-terminated or cut at 8 characters
  double powSum;
  double power;
  uint32_t elapsed;
  int32_t flag;  // < 0 silent, 0 heard, > 0 answered
  // The name links to the tap's redirect page once there is one (after its first summary).
  bool linked = true;
};

// Appends the two table rows of `row` to `f`: no file is touched.
void statusRowOut(FileOut& f, const StatusRow& row);
