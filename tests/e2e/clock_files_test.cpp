// The monitor's files on a clock that is not what it was: a start after a midnight it missed, and
// a clock set back while it runs (faketime sets the monitor's clock).
#include <glob.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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

// The library faketime preloads, or "".
std::string faketime_library() {
  glob_t g{};
  std::string found;
  if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = g.gl_pathv[0];
  globfree(&g);
  return found;
}

// The monitor's wall clock on 2014/12/27, read from a file: it stands until started, then a
// second passes every 100 ms; the test may set it back.
class FakeDay {
 public:
  FakeDay(std::string path, int second) : path_(std::move(path)), second_(second) {
    put(second);
    ticker_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (running_) put(++second_);
      }
    });
  }
  ~FakeDay() {
    stop_ = true;
    ticker_.join();
  }
  void run() { running_ = true; }
  void set(int second) { second_ = second; }

 private:
  void put(int second) {
    char text[32];
    std::snprintf(text, sizeof text, "2014-12-27 %02d:%02d:%02d\n", second / 3600, second / 60 % 60,
                  second % 60);
    write_file(path_ + ".new", text);
    std::rename((path_ + ".new").c_str(), path_.c_str());
  }
  const std::string path_;
  std::atomic<int> second_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::thread ticker_;
};

// Set back to 12:58:50 just after the 13:00 run: the next 13:00 run writes no hour that has not
// come, and the reading of 12:59 logged after the set-back counts in its own hour.
TEST(ClockFiles, AClockSetBackWritesNoHourThatHasNotCome) {
  const std::string lib = faketime_library();
  if (std::getenv("VANTOR_EMULATOR") || lib.empty()) GTEST_SKIP() << "no faketime for the monitor";
  rig::Rig r;
  const std::string clock = r.path("clock");
  FakeDay day(clock, 12 * 3600 + 59 * 60 + 50);
  r.run_under = {"env", "LD_PRELOAD=" + lib, "FAKETIME_TIMESTAMP_FILE=" + clock,
                 "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  ASSERT_NO_FATAL_FAILURE(r.start(1, {}));
  day.run();
  ASSERT_TRUE(r.wait("Compress Data 2014/12/27", 30000)) << r.tap->unread();
  ASSERT_TRUE(r.wait_logged(2, 10000)) << r.tap->unread();
  day.set(12 * 3600 + 58 * 60 + 50);
  ASSERT_TRUE(r.wait("2014/12/27 12:59:", 10000)) << r.tap->unread();
  ASSERT_TRUE(r.wait("Compress Data 2014/12/27", 30000)) << r.tap->unread();
  ASSERT_TRUE(r.wait_logged(4, 10000)) << r.tap->unread();
  const std::string log = read_file(r.path(rig::tap_log_name(1)));
  ASSERT_TRUE(r.wait_file_text(day_file("141227"), "2014/12/27,13:00, ", 5000)) << log;
  const std::string file = read_file(r.path(day_file("141227")));
  // Hours 0 to 13, the last one 13:00: the readings after the set-back went into no later hour.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 14) << file << log;
  EXPECT_EQ(file.find("2014/12/27,14:00"), std::string::npos) << file << log;
}

}  // namespace
