// The link's serial port opened on the slave of a pseudo-terminal pair, with the link globals at
// their start values, for tests that run the real port code against a scripted module.
#pragma once

#include <gtest/gtest.h>

#include "harness/deadline.h"
#include "harness/pty.h"
#include "support/link_globals.h"
#include "xbee/xbee.h"

class LinkPortTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    ASSERT_EQ(sci_init_path(pty.slave_name.c_str()), 1);
  }
  void TearDown() override {
    LinkTest::TearDown();
    xbee_reset_globals();
  }

  PtyPair pty;
};

// A receive buffer holding `frame` as the receiver stores it.
inline XbeeRxBuf stored_frame(const Bytes& frame) {
  XbeeRxBuf buf{};
  std::size_t used = 0;
  xbee_rx_parse(frame, buf.data(), &used);
  return buf;
}
