/*
 * Sends a version query into the slave of a pair and checks that the module's thread records it,
 * wakes the waiter, sends the coordinator's answer back and ends promptly on stop.
 */
#include "harness/pty.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "harness/deadline.h"

TEST(FakeModule, AnswersFramesAndWakesTheWaiterOnEach) {
  PtyPair pty;
  FakeModule module(pty);
  const Bytes vr = api_frame({0x08, 0x01, 'V', 'R'});
  const Stopwatch watch;
  ASSERT_EQ(::write(pty.slave, vr.data(), vr.size()), static_cast<ssize_t>(vr.size()));
  ASSERT_TRUE(module.wait_frames(1, 5000));
  EXPECT_LT(watch.ms(), 2000);
  EXPECT_EQ(module.received().at(0), vr);
  EXPECT_FALSE(module.wait_frames(2, 50));
  // The coordinator's answer comes back on the slave.
  const Bytes expected = at_response(0x01, "VR", 0, {0x21, 0xA7});
  Bytes answer;
  // One deadline covers the whole answer of 11 bytes; on a timeout the comparison below shows what
  // did arrive.
  for (const Deadline d(2000); answer.size() < expected.size();) {
    pollfd p{pty.slave, POLLIN, 0};
    if (poll(&p, 1, d.left_ms()) <= 0) break;
    uint8_t b = 0;
    if (::read(pty.slave, &b, 1) == 1) answer.push_back(b);
  }
  EXPECT_EQ(answer, expected);
  const Stopwatch stop;
  module.stop();
  EXPECT_LT(stop.ms(), 500) << "stop wakes the module's thread at once";
}
