/*
 * Checks what the history code makes of tap logs: dates to minutes and back, the search for a
 * day's first line, energy and power by hour or month, baselines, refused queries, and the
 * escaping of names in JSON and metrics. The fixture's tests write small logs into a scratch
 * directory and read them back through one LogReader. Energies are chosen so that each expected
 * figure is a plain difference of two lines' meter counts.
 */
#include "app/http_history.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness/names.h"
#include "support/pty.h"

namespace {

// A log line as the monitor writes it.
std::string line(int y, int mo, int d, int h, int mi, int power, long energy) {
  char b[96];
  // The last field, the tap's elapsed time, stays at 100 because these tests judge only the date,
  // power and energy.
  std::snprintf(b, sizeof b, "%04d/%02d/%02d,%02d:%02d, %d, %ld, 100\n", y, mo, d, h, mi, power,
                energy);
  return b;
}

HistTap tapOf(const TestTap& t) {
  HistTap h;
  h.ieee = t.addr;
  // snprintf cuts a name that is too long and still ends it with a NUL.
  std::snprintf(h.name.data(), h.name.size(), "%s", std::string(t.name).c_str());
  return h;
}

WebHistoryQuery query(const char* from, const char* to, const char* step) {
  WebHistoryQuery q;
  // A refusal is recorded as a failure but the query is still returned, since ASSERT works only in
  // functions that return void.
  EXPECT_EQ(webHistoryQuery("all", from, to, step, WebDate{2026, 1, 1}, q), nullptr);
  return q;
}

class HistoryTest : public ::testing::Test {
 protected:
  // Declared before the reader, so it is destroyed after it: the reader goes while the scratch
  // directory still stands.
  TempCwd dir;
  LogReader reader;
};

TEST(HistoryDates, MinutesAndDatesRoundTrip) {
  for (const WebDate d : {WebDate{2000, 1, 1}, WebDate{2024, 2, 29}, WebDate{2026, 12, 31}}) {
    // 23:59 is the day's last minute, where an error of one would show as the next date.
    const WebDate back = histDate(histMinute(d.year, d.month, d.day, 23, 59));
    EXPECT_EQ(back.year, d.year);
    EXPECT_EQ(back.month, d.month);
    EXPECT_EQ(back.day, d.day);
  }
  // 2026 is no leap year, so the two dates are one day of 1440 minutes apart.
  EXPECT_EQ(histMinute(2026, 3, 1) - histMinute(2026, 2, 28), 1440);
}

TEST_F(HistoryTest, FindsTheFirstLineOfADayInALongLogByHalving) {
  // A year of lines every ten minutes, with a torn line and a line of NULs in it.
  std::string log;
  long e = 0;
  for (long long m = histMinute(2025, 1, 1); m < histMinute(2026, 1, 1); m += 10) {
    const WebDate d = histDate(m);
    const long long in_day = m - histMinute(d.year, d.month, d.day);
    log += line(d.year, d.month, d.day, static_cast<int>(in_day / 60),
                static_cast<int>(in_day % 60), 60, e += 10);
    // The damage sits between the lines of 00:00 and 00:10 on 1 July, just where the search from
    // 00:05 that day has to pass.
    if (d.month == 7 && d.day == 1 && in_day == 0)
      log += "2025/07/0" + std::string(20, '\0') + "\n";
  }
  write_file(kFridge.log(), log);
  ASSERT_TRUE(log_open(reader, kFridge.log().c_str()));
  for (const WebDate d : {WebDate{2025, 1, 1}, WebDate{2025, 7, 1}, WebDate{2025, 12, 31}}) {
    HistLine l;
    // With a line every ten minutes, a search from 00:05 must skip the one at 00:00 and stop at
    // 00:10.
    ASSERT_TRUE(histFindFirst(reader, histMinute(d.year, d.month, d.day, 0, 5), l));
    EXPECT_EQ(l.minute, histMinute(d.year, d.month, d.day, 0, 10));
    EXPECT_GT(l.energy, 0);
  }
  HistLine l;
  // The log ends at 23:50 on 31 December 2025, so nothing is found from 2026 on, while a start
  // before the log gives its first line.
  EXPECT_FALSE(histFindFirst(reader, histMinute(2026, 1, 1), l));
  EXPECT_TRUE(histFindFirst(reader, histMinute(2020, 1, 1), l));
  EXPECT_EQ(l.minute, histMinute(2025, 1, 1));
}

TEST_F(HistoryTest, ADayByHourWithItsEnergyPowerMinutesAndGaps) {
  // The fridge logs 10:00..10:59 and 11:30..11:59 at 60 W (1 Wh a minute); the tv logs
  // 10:00..11:59, so the monitor ran then and the fridge has a 30-minute gap.
  std::string fridge, tv;
  long e = 1000;
  for (int m = 0; m < 120; ++m) {
    if (m < 60 || m >= 90) fridge += line(2026, 3, 14, 10 + m / 60, m % 60, 60, e);
    // The meter counts on through the gap although no line is written, so the fridge's line at
    // 11:30 reads 1090.
    ++e;
    tv += line(2026, 3, 14, 10 + m / 60, m % 60, 120, 5000 + 2 * m);
  }
  // This closes hour 11: 2000 less the 1090 of 11:30 is the 910 Wh expected below.
  fridge += line(2026, 3, 15, 0, 0, 0, 2000);
  write_file(kFridge.log(), fridge);
  write_file(kTv.log(), tv);
  const std::string j =
      histJson(reader, query("2026-03-14", "2026-03-14", "hour"), {tapOf(kFridge), tapOf(kTv)});
  // The 120 minutes come from the tv's unbroken log; the fridge's own count is 60 + 30 = 90.
  EXPECT_NE(j.find("\"ran\":120"), std::string::npos) << j;
  EXPECT_NE(j.find("\"logged\":90"), std::string::npos) << j;
  EXPECT_NE(j.find("\"logged\":120"), std::string::npos) << j;
  EXPECT_NE(j.find("\"gaps\":[{\"from\":\"2026-03-14T11:00\",\"minutes\":30}],\"gap_count\":1"),
            std::string::npos)
      << j;
  // A bucket's energy runs from its first line to the next bucket's first: the fridge's hour 10
  // takes the gap too (1000 to 1090 Wh at 11:30), hour 11 runs to the next day's first line.
  EXPECT_NE(j.find("\"energy_wh\":[null,null,null,null,null,null,null,null,null,null,90,910,null"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("\"power_w\":[null,null,null,null,null,null,null,null,null,null,60,60,null"),
            std::string::npos)
      << j;
  const std::string svg =
      histSvg(reader, query("2026-03-14", "2026-03-14", "hour"), {tapOf(kFridge), tapOf(kTv)});
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  EXPECT_NE(svg.find("<rect"), std::string::npos);
}

TEST_F(HistoryTest, AYearByMonthFromTheMonthsFirstLines) {
  std::string log;
  log += line(2025, 12, 31, 23, 0, 10, 100);
  // January must start from this 200; from the December line before it, the month would come to
  // 800 instead of 700.
  log += line(2026, 1, 1, 0, 0, 10, 200);
  log += line(2026, 2, 1, 0, 3, 10, 900);
  log += line(2026, 3, 10, 12, 0, 10, 1000);  // the meter went on in March, but no line on the 1st
  write_file(kFridge.log(), log);
  const std::string j =
      histJson(reader, query("2026-01-01", "2026-12-31", "month"), {tapOf(kFridge)});
  // January is 900 - 200 = 700 and February 1000 - 900 = 100. March has a single line and none
  // after it, so it is 0, while the months without lines are null.
  EXPECT_NE(j.find("\"energy_wh\":[700,100,0,null,null,null,null,null,null,null,null,null]"),
            std::string::npos)
      << j;
  // No log at all is no data, not an error.
  const std::string none =
      histJson(reader, query("2026-01-01", "2026-12-31", "month"), {tapOf(kTv)});
  EXPECT_NE(none.find("\"energy_wh\":[null,null"), std::string::npos) << none;
}

TEST_F(HistoryTest, BaselinesAtTheStartsOfTodayYesterdayAndTheMonth) {
  std::string log;
  log += line(2026, 2, 27, 8, 0, 10, 50);
  log += line(2026, 3, 1, 0, 1, 10, 100);
  log += line(2026, 3, 13, 23, 59, 10, 400);
  log += line(2026, 3, 14, 0, 0, 10, 500);
  log += line(2026, 3, 14, 9, 0, 10, 510);
  write_file(kFridge.log(), log);
  // Each baseline is the first line at or after its start: 00:00 today gives 500, the 13th has
  // only its 23:59 line with 400, and the month begins with the 100 of 00:01, not February's 50.
  const WebBaselines b = histBaselines(reader, tapOf(kFridge), histMinute(2026, 3, 14, 10, 0));
  EXPECT_EQ(b.today, 500);
  EXPECT_EQ(b.yesterday, 400);
  EXPECT_EQ(b.month, 100);
}

TEST(HistoryQuery, RefusesWhatItCannotAnswer) {
  struct Case {
    const char* tap;
    const char* from;
    const char* to;
    const char* step;
    const char* why;  // nullptr: taken
  };
  // The ranges count both end dates: 32 days by hour and 93 days by day are refused, while 90 days
  // by day and ten years by month are taken. 2024-02-29 exists and 2025-02-29 does not.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr},
      {"fridge", "2024-02-29", nullptr, "hour", nullptr},
      {nullptr, "2026-01-01", "2026-03-31", "day", nullptr},
      {nullptr, "2017-01-01", "2026-12-31", "month", nullptr},
      {nullptr, nullptr, nullptr, "week", "step must be"},
      {nullptr, "2025-02-29", nullptr, nullptr, "from must be"},
      {nullptr, "2026-1-01", nullptr, nullptr, "from must be"},
      {nullptr, "1999-12-31", nullptr, nullptr, "from must be"},
      {nullptr, "2026-01-02", "2026-01-01", nullptr, "before from"},
      {nullptr, "2026-01-01", "2026-02-01", "hour", "range too long"},
      {nullptr, "2026-01-01", "2026-04-03", "day", "range too long"},
      {"", nullptr, nullptr, nullptr, "tap must be"},
  };
  for (const Case& c : cases) {
    WebHistoryQuery q;
    const char* why = webHistoryQuery(c.tap, c.from, c.to, c.step, WebDate{2026, 5, 6}, q);
    if (c.why == nullptr) {
      EXPECT_EQ(why, nullptr) << (c.from ? c.from : "-") << " " << why;
    } else {
      // This has to end the test on nullptr, because the next line builds a std::string from the
      // pointer.
      ASSERT_NE(why, nullptr) << c.why;
      EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    }
  }
}

TEST(WebText, JsonStringsAndMetricLabelsCannotBreakOut) {
  EXPECT_EQ(webJsonString("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
  EXPECT_EQ(webJsonString("\xC3\xA9"), "\"\xC3\xA9\"");                  // é passes
  EXPECT_EQ(webJsonString("\xFF"), "\"\xEF\xBF\xBD\"");                  // not UTF-8
  // The two bytes begin a three-byte character that never ends, and each becomes a replacement
  // character of its own.
  EXPECT_EQ(webJsonString("\xE2\x82"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");  // cut short
  WebState st;
  st.count = 1;
  st.taps[0].ieee = kFridge.addr;
  // Left as it is, the quote would end the label early and the final backslash would swallow the
  // closing quote.
  std::snprintf(st.taps[0].name.data(), st.taps[0].name.size(), "a\"b\\");
  // Entry 0 of has and value is what comes out as the power metric, 42 printed as 42.0.
  st.taps[0].has[0] = true;
  st.taps[0].value[0] = 42;
  const std::string m = webMetrics(st);
  EXPECT_NE(
      m.find("vantor_tap_power_watts{tap=\"a\\\"b\\\\\",address=\"0013A20040B18D57\"} 42.0\n"),
      std::string::npos)
      << m;
}

}  // namespace
