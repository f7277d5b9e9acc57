#include "app/tap_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/timestamp.h"
#include "support/pty.h"

namespace {

const uint8_t kAddr[8] = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB1, 0x8D, 0x57};

class TapLogTest : public ::testing::Test {
 protected:
  TempCwd dir;
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    app_fixed_time = 1419674700;  // 2014-12-27 10:05:00 UTC
  }
  void TearDown() override { app_fixed_time = 0; }
};

TEST_F(TapLogTest, NameFromAddressBytesFourToSeven) {
  EXPECT_STREQ(tapLogName(kAddr).data(), "tap_40B18D57.csv");
  const uint8_t low[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x00, 0xFF, 0x01};
  EXPECT_STREQ(tapLogName(low).data(), "tap_0A00FF01.csv");
}

TEST_F(TapLogTest, AppendsOneLinePerReading) {
  EXPECT_EQ(saveTapData(kAddr, 12345, 35, 67890), 0);
  EXPECT_EQ(saveTapData(kAddr, 12346.4, 35.4, 67950), 0);  // rounded by %.0f
  EXPECT_EQ(saveTapData(kAddr, 7, 0, 0), 0);               // no power or time reply yet
  EXPECT_EQ(read_file("tap_40B18D57.csv"),
            "2014/12/27,10:05, 35, 12345, 67890\n"
            "2014/12/27,10:05, 35, 12346, 67950\n"
            "2014/12/27,10:05, 0, 7, 0\n");
}

TEST_F(TapLogTest, UnwritableLogIsReported) {
  struct Case {
    const char* what;
    void (*make)();
    const char* err;
  } cases[] = {
      {"a directory where the log should be", [] { mkdir("tap_40B18D57.csv", 0700); },
       "Failed fopen tap_40B18D57.csv\n"},
      {"a full disk, which opens but takes nothing",
       [] { ASSERT_EQ(symlink("/dev/full", "tap_40B18D57.csv"), 0); },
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

}  // namespace
