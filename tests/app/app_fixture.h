// Shared set-up of the monitor's tests: a known clock and zone, so every stamp is predictable,
// and a scratch directory with an empty tap table.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "app/monitor.h"
#include "app/timestamp.h"
#include "harness/names.h"
#include "support/pty.h"

// The stamp every line carries while a FixedClock lives.
inline const std::string kStamp = "2014/12/27 10:05:33 ";

// Local time is UTC and stands at 2014-12-27 10:05:33 until the object ends.
struct FixedClock {
  FixedClock() {
    setenv("TZ", "UTC", 1);
    tzset();
    app_fixed_time = 1419674733;
  }
  ~FixedClock() { app_fixed_time = 0; }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
};

// A fresh working directory, the fixed clock and a tap table with no taps.
class AppTest : public ::testing::Test {
 protected:
  TempCwd dir;
  FixedClock clock;
  TapTable t;
  AppTest() { tapTableDefaults(t); }
};
