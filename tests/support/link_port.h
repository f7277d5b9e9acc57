// The link's serial port opened on the slave of a pseudo-terminal pair, with the link globals at
// their start values, for tests that run the real port code against a scripted module.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "support/pty.h"
#include "xbee/xbee.h"

class LinkPortTest : public testing::Test {
 protected:
  void SetUp() override {
    xbee_reset_globals();
    ASSERT_EQ(sci_init_path(pty.slave_name.c_str()), 1);
  }
  void TearDown() override {
    if (xbeeComFd >= 0) close_serial_port();
    xbeeComFd = -1;
    xbee_com_path.fill(0);
    xbee_reset_globals();
  }

  PtyPair pty;
};

// Milliseconds that `fn` took.
template <class Fn>
long elapsed_ms(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// A receive buffer holding `frame` as the receiver stores it.
inline XbeeRxBuf stored_frame(const Bytes& frame) {
  XbeeRxBuf buf{};
  std::size_t used = 0;
  xbee_rx_parse(frame, buf.data(), &used);
  return buf;
}
