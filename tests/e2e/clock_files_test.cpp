// The monitor's files on a clock that is not what it was: a start after a midnight it missed
// (faketime sets the monitor's clock).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fault/rig.h"

namespace {

std::string day_file(const std::string& yymmdd) {
  return "data/" + yymmdd + "_" + rig::tap_log_name(1);
}

// The monitor was off at midnight: yesterday's file is as the last hourly run left it.  The start
// summarises every day since the newest day summarised whole.
TEST(ClockFiles, AMissedMidnightIsMadeUpAtStart) {
  if (std::getenv("VANTOR_EMULATOR"))
    GTEST_SKIP() << "faketime reaches programs of this machine only";
  rig::Rig r;
  r.run_under = {"faketime", "-f", "@2014-12-28 10:00:00"};
  write_file(
      r.path(rig::tap_log_name(1)),
      "2014/12/26,23:00, 10, 1, 1\n2014/12/27,09:00, 20, 2, 2\n2014/12/27,23:30, 30, 3, 3\n");
  write_file(r.path(day_file("141227")), "2014/12/27,00:00, -1.0\n");
  write_file(r.path("data/summarised.txt"), "2014/12/26\n");
  ASSERT_NO_FATAL_FAILURE(r.start(1, {}));
  EXPECT_TRUE(r.wait_file_text(day_file("141227"), "2014/12/27,23:00, 30.000000\n", 5000))
      << read_file(r.path(day_file("141227")));
  EXPECT_TRUE(r.wait_file_text("data/summarised.txt", "2014/12/27\n", 5000));
  EXPECT_FALSE(std::filesystem::exists(r.path(day_file("141226"))))
      << "a day summarised whole was done again";
}

}  // namespace
