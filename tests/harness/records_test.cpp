/*
 * Feeds small hand-written logs to the readers in records and compares the multisets, counts and
 * failure text they give, then checks address formatting and the /proc figures on the test process
 * itself. The log files are written into a temporary working directory, which is then scanned as a
 * whole.
 */
#include "harness/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "harness/files.h"
#include "harness/names.h"

TEST(Records, SimulatorSumsAndTapLogsReadAsMultisets) {
  const std::string hex(kFridge.hex());
  const Readings sent =
      sim_sums("12:00:01.000 SUM " + hex + " 100\n12:00:02.000 ---- link x\n12:00:03.000 SUM " +
               hex + " 100\n12:00:04.000 host 7E 00\n");
  EXPECT_EQ(sent, (Readings{{{hex, 100}, 2}}));
  // A summation behind undetectable damage is not among those sent intact, but counted apart.
  const std::string damaged = "12:00:01.000 SUM " + hex + " 100\n12:00:02.000 SUM " + hex +
                              " 101\n12:00:03.000 TAKEN SUM " + hex +
                              " 99\n12:00:04.000 BEHIND SUM " + hex + " 101\n";
  // 101 stands once plain and once BEHIND, so it cancels out; TAKEN 99 was not counted to begin
  // with.
  EXPECT_EQ(sim_sums(damaged), (Readings{{{hex, 100}, 1}}));
  EXPECT_EQ(sim_records(damaged, "BEHIND"), (Readings{{{hex, 101}, 1}}));
  EXPECT_EQ(sim_records(damaged, "TAKEN"), (Readings{{{hex, 99}, 1}}));

  TempCwd dir;
  write_file(kFridge.log(),
             "2014/12/27,10:05, 60, 100, 3600\n2014/12/27,10:06, 60, 100, 3660\nnot a line\n");
  write_file(kTv.log(), "2014/12/27,10:05, 60, 5x, 3600\n");
  // Lies among the logs to show that the scan passes over it.
  write_file("tap_list.txt", "0013A200 40B18D57 fridge\n");
  const Readings logged = tap_logs_in(dir.path());
  EXPECT_EQ(count_of(logged), 3);
  EXPECT_EQ(taps_of(logged), 2);
  EXPECT_EQ(logged.at({hex, 100}), 2);
  EXPECT_EQ(logged.at({kTv.hex(), LLONG_MIN}), 1) << "a damaged energy still counts";
  // The two readings of 100 match on both sides, which leaves the damaged one.
  EXPECT_EQ(difference(sent, logged),
            kTv.hex() + " " + std::to_string(LLONG_MIN) + ": never sent, logged 1\n");
}

TEST(Records, NamesOfNumberedTapsAndTheCpuOfAProcess) {
  const Address a = numbered_tap(kFaultTaps, 3);
  EXPECT_EQ(hex_text(a), "0013A2004F001003");
  EXPECT_EQ(listed_text(a), "0013A200 4F001003");
  EXPECT_EQ(tap_log_of(a), "tap_4F001003.csv");
  EXPECT_EQ(tap_list_line(kFridge), "0013A200 40B18D57 fridge\n");
  EXPECT_EQ(sim_tap(kTv, "120"), "0013A20040B18D5A:tv:120");
  // Zero is allowed, as a short run may not have used a full tick.
  EXPECT_GE(cpu_ticks(getpid()), 0);
  EXPECT_GT(status_kb(getpid(), "VmRSS"), 0);
  EXPECT_EQ(status_kb(getpid(), "NoSuchField"), -1);
}
