/*
 * Checks the CSV log each tap gets, one line per reading, by writing real files in a temporary
 * directory under a fixed clock. The file name comes from the tap's address and the date from the
 * clock, so both are pinned before the exact bytes are compared. The failure cases require that a
 * reading is either logged as a whole line or reported with -1.
 */
#include "app/tap_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/timestamp.h"
#include "harness/names.h"
#include "support/file_limit.h"
#include "support/pty.h"

namespace {

const uint8_t* const kAddr = kFridge.addr.data();
const std::string kLog = kFridge.log();

class TapLogTest : public ::testing::Test {
 protected:
  // A directory for each test, so lines logged by one are not found by the next.
  TempCwd dir;
  // The lines carry local time, so the zone is fixed too; otherwise 10:05 would depend on the
  // machine.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    app_fixed_time = 1419674700;  // 2014-12-27 10:05:00 UTC
  }
  void TearDown() override { app_fixed_time = 0; }
};

// Each byte gives two upper-case digits, zeros included: 0A 00 FF 01 becomes 0A00FF01. The first
// four bytes play no part.
TEST_F(TapLogTest, NameFromAddressBytesFourToSeven) {
  EXPECT_STREQ(tapLogName(kAddr).data(), "tap_40B18D57.csv");
  const uint8_t low[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x00, 0xFF, 0x01};
  EXPECT_STREQ(tapLogName(low).data(), "tap_0A00FF01.csv");
}

// The line puts the third argument, 35, before the second, 12345.
TEST_F(TapLogTest, AppendsOneLinePerReading) {
  EXPECT_EQ(saveTapData(kAddr, 12345, 35, 67890), 0);
  EXPECT_EQ(saveTapData(kAddr, 12346.4, 35.4, 67950), 0);  // rounded by %.0f
  EXPECT_EQ(saveTapData(kAddr, 7, 0, 0), 0);               // no power or time reply yet
  EXPECT_EQ(read_file(kLog),
            "2014/12/27,10:05, 35, 12345, 67890\n"
            "2014/12/27,10:05, 35, 12346, 67950\n"
            "2014/12/27,10:05, 0, 7, 0\n");
}

TEST_F(TapLogTest, LineTornByAPowerCutIsNotJoinedToTheNext) {
  write_file(kLog, "2014/12/27,10:04, 35, 1");
  EXPECT_EQ(saveTapData(kAddr, 12345, 35, 67890), 0);
  EXPECT_EQ(read_file(kLog), "2014/12/27,10:04, 35, 1\n2014/12/27,10:05, 35, 12345, 67890\n");
}

TEST_F(TapLogTest, UnwritableLogIsReported) {
  struct Case {
    const char* what;
    void (*make)();
    // The directory fails at the open, /dev/full not until the write, hence the two messages.
    const char* err;
  } cases[] = {
      {"a directory where the log should be", [] { mkdir(kLog.c_str(), 0700); },
       "Failed fopen tap_40B18D57.csv\n"},
      {"a full disk, which opens but takes nothing",
       [] { ASSERT_EQ(symlink("/dev/full", kLog.c_str()), 0); },
       "Failed fwrite tap_40B18D57.csv\n"},
  };
  for (const Case& c : cases) {
    TempCwd own;
    c.make();
    CaptureFd err(2);
    EXPECT_EQ(saveTapData(kAddr, 1, 2, 3), -1) << c.what;
    EXPECT_EQ(err.finish(), c.err) << c.what;
  }
}

TEST_F(TapLogTest, FailedAppendKeepsNoPartOfTheLine) {
  EXPECT_EQ(saveTapData(kAddr, 12345, 35, 67890), 0);
  const std::string before = read_file(kLog);
  // Room for 10 more bytes: the line is cut there by the disk.
  const int r = with_file_limit(static_cast<off_t>(before.size() + 10),
                                [] { return saveTapData(kAddr, 12346, 36, 67950) + 1; });
  // -1 was raised to 0 inside the limited run; a line reported as written would give 1.
  EXPECT_EQ(r, 0) << "the failed line was reported as written";
  EXPECT_EQ(read_file(kLog), before);
  EXPECT_EQ(saveTapData(kAddr, 12347, 37, 68010), 0);
  EXPECT_EQ(read_file(kLog), before + "2014/12/27,10:05, 37, 12347, 68010\n");
}

TEST_F(TapLogTest, UnsetClockLogsNothingAndSaysSoOnceAMinute) {
  // The quiet time is shared by all calls, so it is cleared to make the first message certain.
  tap_log_clock_error_quiet = Deadline(0);
  app_fixed_time = 600;  // 1970-01-01 00:10, as a board without a real-time clock starts
  {
    CaptureFd err(2);
    EXPECT_EQ(saveTapData(kAddr, 1, 2, 3), -1);
    // Also refused, but silently, as the minute has just begun.
    EXPECT_EQ(saveTapData(kAddr, 4, 5, 6), -1);
    EXPECT_EQ(err.finish(),
              "ERROR:Clock not set (year 1970), reading not logged to tap_40B18D57.csv\n");
  }
  EXPECT_FALSE(std::ifstream(kLog).good());
  app_fixed_time = 4102444800;  // 2100-01-01: past what the summarising takes
  {
    CaptureFd err(2);
    EXPECT_EQ(saveTapData(kAddr, 1, 2, 3), -1);
    // Setting the fixed time 130 years ahead does not end the quiet minute, so it isn't measured
    // by that clock.
    EXPECT_EQ(err.finish(), "") << "more than one line a minute";
  }
  EXPECT_FALSE(std::ifstream(kLog).good());
  // A minute later the line comes again.
  tap_log_clock_error_quiet = Deadline(0);
  {
    CaptureFd err(2);
    EXPECT_EQ(saveTapData(kAddr, 1, 2, 3), -1);
    EXPECT_EQ(err.finish(),
              "ERROR:Clock not set (year 2100), reading not logged to tap_40B18D57.csv\n");
  }
  // Once the clock is set, logging goes on at once.
  app_fixed_time = 1419674700;
  // The quiet minute holds back the message, not the logging.
  EXPECT_EQ(saveTapData(kAddr, 12345, 35, 67890), 0);
  EXPECT_EQ(read_file(kLog), "2014/12/27,10:05, 35, 12345, 67890\n");
}

}  // namespace
