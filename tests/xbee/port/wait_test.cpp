#include "xbee/port/wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "harness/deadline.h"
#include "xbee/port/clock.h"
#include "xbee/port/keyboard.h"
#include "xbee/port/serial.h"

namespace {

TEST(Wait, EndsAtItsDeadlineNotBeforeOrOnAReadyDescriptor) {
  for (const int ms : {0, 1, 30}) {
    const Stopwatch watch;
    EXPECT_EQ(port_wait(nullptr, 0, Deadline(ms)), 0) << ms;
    EXPECT_GE(watch.seconds() * 1000.0, ms) << ms;
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  pollfd fd{p[0], POLLIN, 0};
  const Stopwatch watch;
  EXPECT_EQ(port_wait(&fd, 1, Deadline(5000)), 1);
  EXPECT_LT(watch.ms(), 1000);
  close(p[0]);
  close(p[1]);
}

// Once the stop signals are held (kbd_begin), a stop that comes during any of the layer's waits
// ends it at once, and every later wait returns at once too: the program is on its way out.
TEST(Wait, AStopSignalEndsEveryKindOfWaitAtOnce) {
  kbd_begin();
  struct Case {
    const char* what;
    std::function<void()> wait;
  } cases[] = {
      {"wait_millisec", [] { wait_millisec(5000); }},
      {"port_sleep", [] { port_sleep(Deadline(5000)); }},
      {"a read without a port", [] { sci_read(255); }},
      {"kbd_wait_stop", [] { kbd_wait_stop(5000); }},
  };
  for (const Case& c : cases) {
    kbd_stop = 0;
    // Started after kbd_begin, the thread holds the signals too: it reaches the waiting thread.
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(getpid(), SIGTERM);
    });
    const Stopwatch watch;
    c.wait();
    const long ms = watch.ms();
    stopper.join();
    EXPECT_LT(ms, 1000) << c.what;
    EXPECT_TRUE(kbd_stopping()) << c.what;
    const Stopwatch after;
    c.wait();
    EXPECT_LT(after.ms(), 100) << c.what << " waits again after the stop";
  }
  kbd_stop = 0;
}

}  // namespace
