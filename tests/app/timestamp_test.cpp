/*
 * Checks how dates and times are printed and formatted, with UTC set and, where the current time
 * matters, a fixed clock. The formatters return text in the shared buffer s, so each call
 * overwrites the result of the one before.
 */
#include "app/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/pty.h"

namespace {

// Takes calendar values; std::tm counts years from 1900 and months from 0, so 2014 and 12 become
// 114 and 11.
std::tm brokenDown(int y, int mo, int d, int h, int mi, int sec) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = sec;
  return t;
}

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { app_fixed_time = 0; }
};

TEST_F(StampTest, PrintDateStPadsEveryField) {
  struct Case {
    std::tm t;
    const char* printed;
  } cases[] = {
      {brokenDown(2022, 1, 1, 0, 0, 0), "2022/01/01 00:00:00 "},
      {brokenDown(2021, 3, 7, 9, 5, 3), "2021/03/07 09:05:03 "},
      {brokenDown(2014, 12, 27, 23, 59, 59), "2014/12/27 23:59:59 "},
  };
  for (const Case& c : cases) {
    CaptureFd out(1);
    printDateSt(c.t);
    EXPECT_EQ(out.finish(), c.printed);
  }
}

TEST_F(StampTest, FormattersShareTheBuffer) {
  const std::tm t = brokenDown(2021, 3, 7, 9, 5, 3);
  char* date = sprintDateStDate(t);
  EXPECT_EQ(date, s.data());
  EXPECT_STREQ(date, "2021/03/07");
  sprintDateStTime(t);
  // The old pointer now shows the time, so a caller must use or copy one result before asking for
  // the next.
  EXPECT_STREQ(date, "09:05:03");  // the date is gone
}

TEST_F(StampTest, SprintDateIsTwentyCharactersFromOneReading) {
  app_fixed_time = 1615107903;  // 2021-03-07 09:05:03 UTC
  EXPECT_STREQ(sprintDate(), "2021/03/07,09:05:03,");
  // 10 for the date, 8 for the time and a comma after each make 20.
  EXPECT_EQ(std::string(s.data()).size(), 20u);
  CaptureFd out(1);
  printDate();
  EXPECT_EQ(out.finish(), "2021/03/07 09:05:03 ");
}

}  // namespace
