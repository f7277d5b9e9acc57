// The serial device pulled and plugged in again while the monitor runs: it says so, waits
// without burning the processor, and takes readings again soon after the device is back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "fault/rig.h"
#include "harness/deadline.h"

namespace {

// Share of one core that `pid` used over the next `ms` milliseconds, while `p` is pumped.
double core_share(Process& p, int ms) {
  const long long before = rig::cpu_ticks(p.pid());
  const Stopwatch watch;
  p.pump(ms);
  const long long after = rig::cpu_ticks(p.pid());
  return static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
         watch.seconds();
}

TEST(Unplug, ResetsTheSerialLineAndReadsAgainAfterTheReplug) {
  rig::Rig r;
  // The monitor is up about 6 s after the simulator.
  r.start(2, {"--seed", "7", "--unplug", "14", "--replug", "26"});
  ASSERT_TRUE(r.sim->wait_for("unplugged", 20000)) << r.sim->output();
  // Until it next writes, the monitor only finds a hung-up line on its reads.
  const double idle = core_share(*r.tap, 2000);
  r.tap->send("p");
  ASSERT_TRUE(r.wait("RESET serial\n", 10000)) << r.tap->unread() << r.tap->err();
  const double reopening = core_share(*r.tap, 2000);
  std::cout << "share of a core while the device is gone: before the failed write " << idle
            << ", while reopening " << reopening << "\n";
  EXPECT_LT(idle, 0.5) << "spins on the hung-up line";
  EXPECT_LT(reopening, 0.5);

  ASSERT_TRUE(r.sim->wait_for("replugged", 30000)) << r.sim->output();
  const Stopwatch back;
  ASSERT_TRUE(r.wait("Recieved from Tap", 10000)) << r.tap->unread() << r.tap->err();
  const long again_ms = back.ms();
  std::cout << "first reading " << again_ms
            << " ms after the device came back; \"RESET serial\" printed "
            << rig::count_text(r.tap->output(), "RESET serial") << " times\n";
  EXPECT_LT(again_ms, 10000);
  // Summations go to the logs again.
  const int before = rig::count_of(r.logged());
  r.round(2000);
  EXPECT_TRUE(r.wait_logged(before + 2, 2000)) << r.tap->unread() << r.tap->err();
  ASSERT_TRUE(r.tap->running()) << r.tap->err();
  r.tap->send("Q");
  EXPECT_TRUE(r.wait("Bye!\n", 10000)) << r.tap->unread();
  EXPECT_EQ(r.tap->wait_exit(10000), 0);
}

}  // namespace
