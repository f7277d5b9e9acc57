// The link's globals at their start values before a test, and its port closed after it, for
// every fixture that runs the real port code.
#pragma once

#include <gtest/gtest.h>

#include "xbee/compat.h"

inline void reset_link() {
  xbee_reset_globals();
  xbee_com_path.fill('\0');
}

inline void close_link() {
  if (xbeeComFd >= 0) close_serial_port();
  xbeeComFd = -1;
  xbee_com_path.fill('\0');
}

// The base of those fixtures: the globals reset before each test, the port closed after it.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_link(); }
  void TearDown() override { close_link(); }
};
