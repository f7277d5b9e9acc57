// Stops that must be heard at once, even while the monitor waits for an unplugged adapter.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "harness/deadline.h"
#include "harness/files.h"
#include "harness/names.h"
#include "harness/process.h"
#include "harness/rig.h"

namespace {

struct Stop {
  const char* name;
  const char* key;
  int sig;
};

void PrintTo(const Stop& s, std::ostream* os) {
  *os << s.name;
}

class Unplugged : public ::testing::TestWithParam<Stop> {};

TEST_P(Unplugged, AStopEndsTheWaitForTheAdapterAtOnce) {
  TempCwd dir;
  const std::string link = dir.path() + "/xbee0";
  std::filesystem::create_directories(dir.path() + "/data");
  write_file(dir.path() + "/data/vantor_readme.txt", "Simulated taps ahead.\n");
  write_file(dir.path() + "/tap_list.txt", tap_list_line(kFridge));
  Process sim({kSimPath, "--link", link, "--tap", sim_tap(kFridge, "fridge")});
  ASSERT_TRUE(sim.wait_for("link " + link, 5000)) << sim.output();
  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  Process app({kProgramPath, "--yes", link}, o);
  ASSERT_TRUE(app.wait_for("Started XBee 00", 30000)) << app.output() << app.err();
  ASSERT_TRUE(app.wait_for("PowSum=", 10000)) << app.output();
  sim.signal(SIGUSR2);
  ASSERT_TRUE(sim.wait_for("unplugged", 5000)) << sim.output();
  app.send("p");  // its request fails on the line: the port is reopened until the module is back
  ASSERT_TRUE(app.wait_for("RESET serial", 10000)) << app.output();
  const Stopwatch watch;
  if (GetParam().key) app.send(GetParam().key);
  if (GetParam().sig) app.signal(GetParam().sig);
  ASSERT_TRUE(app.wait_for(" Bye!\n", 3000)) << app.output();
  EXPECT_EQ(app.wait_exit(3000), 0);
  EXPECT_LT(watch.ms(), 3000);
  sim.signal(SIGTERM);
  sim.wait_exit(3000);
}

INSTANTIATE_TEST_SUITE_P(Stops, Unplugged,
                         ::testing::Values(Stop{"Q", "Q", 0}, Stop{"SIGTERM", nullptr, SIGTERM}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
