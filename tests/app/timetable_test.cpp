// What a late pass makes up, as a function of the last pass's second and its own.
#include "app/timetable.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Builds a second of 2026/12/20 in the machine's own zone: tm_year counts from 1900 and tm_mon
// from 0. With tm_isdst at -1, mktime works out itself whether summer time holds.
std::time_t localAt(int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 20;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(Timetable, ALatePassMakesUpTheLastSecondsAndSummarisesAnHourItSkipped) {
  // At a gap of 1 + LOOP_CATCH_UP_MAX both rules meet: now - LOOP_CATCH_UP_MAX is again base + 1,
  // so nothing is skipped.
  const std::time_t base = localAt(12, 10, 0);
  struct Case {
    const char* name;
    std::time_t last;
    std::time_t now;
    std::time_t from;  // the first second made up; `now` for none
    // True where an hour's end lies in the skipped part: 12:10 to 12:20 passes none, while 12:10
    // to 14:10 passes 13:00 and 14:00.
    bool summarise;
  } cases[] = {
      {"first pass", 0, base, base, false},
      {"the next second", base, base + 1, base + 1, false},
      {"the same second", base, base, base, false},
      {"a short gap, each second", base, base + 5, base + 1, false},
      {"the longest gap made up whole", base, base + 1 + LOOP_CATCH_UP_MAX, base + 1, false},
      {"a longer gap in the hour: the last seconds", base, base + 600,
       base + 600 - LOOP_CATCH_UP_MAX, false},
      {"a gap over the hour's end", base, localAt(13, 5, 0), localAt(13, 5, 0) - LOOP_CATCH_UP_MAX,
       true},
      {"the hour's end within the last seconds", localAt(12, 58, 0), localAt(13, 0, 30),
       localAt(13, 0, 30) - LOOP_CATCH_UP_MAX, false},
      {"a gap of a whole hour and more", base, base + 7200, base + 7200 - LOOP_CATCH_UP_MAX, true},
  };
  for (const Case& c : cases) {
    const CatchUp got = catchUpFrom(c.last, c.now);
    EXPECT_EQ(got.from, c.from) << c.name;
    EXPECT_EQ(got.summarise, c.summarise) << c.name;
  }
}

}  // namespace
