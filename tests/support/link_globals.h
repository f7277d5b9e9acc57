// The link's globals at their start values before a test, and its port closed after it, for
// every fixture that runs the real port code.
#pragma once

#include "xbee/xbee.h"

inline void reset_link() {
  xbee_reset_globals();
  xbee_com_path.fill('\0');
}

inline void close_link() {
  if (xbeeComFd >= 0) close_serial_port();
  xbeeComFd = -1;
  xbee_com_path.fill('\0');
}
