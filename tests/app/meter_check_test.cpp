#include "app/meter_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness/files.h"
#include "support/pty.h"

namespace {

constexpr int64_t kMinute = 60000;

struct Step {
  double wh;
  int64_t ms;
  MeterVerdict verdict;
  bool doubtful = false;
};

// Judges the readings in order against `b`, taking those that may be taken.
void judge(MeterBasis b, const std::vector<Step>& steps, const char* what) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const MeterVerdict v = meterJudge(b, s.wh, s.ms, s.doubtful);
    EXPECT_EQ(static_cast<int>(v), static_cast<int>(s.verdict)) << what << ", reading " << i;
    if (v == MeterVerdict::Take || v == MeterVerdict::Restart) meterTaken(b, s.wh, s.ms);
  }
}

MeterBasis taken(double wh, int64_t ms) {
  MeterBasis b;
  meterTaken(b, wh, ms);
  return b;
}

using V = MeterVerdict;

TEST(MeterCheck, ASummationNeverFallsNorRisesFasterThanTheMostPower) {
  meter_power_max_w = METER_POWER_MAX_DEFAULT_W;
  // A minute at 3.7 kW is 61.7 Wh; with 2 s of lateness and the meter's whole Wh on top, 64.7.
  EXPECT_NEAR(meterRiseMax(3700, kMinute), 3700.0 * 62 / 3600 + 1, 1e-9);
  // 3.7 kW for 50 years is 1.6 GWh; a window's value is far more.
  judge(MeterBasis{}, {{597117927016.0, 0, V::TooSteep}, {5, 0, V::Take}, {4, 1, V::Falls}},
        "nothing to judge the first by");
  judge(taken(1000, 0),
        {{1000, kMinute, V::Take},
         {1064, 2 * kMinute, V::Take},
         {1200, 3 * kMinute, V::TooSteep},
         {1128, 3 * kMinute, V::Take}},
        "a rise within the power, and one beyond it");
  // The next reading is judged by the last one taken, not by the refused one.
  judge(taken(50000, 0), {{152862189314265.0, kMinute, V::TooSteep}, {50030, 2 * kMinute, V::Take}},
        "a window's value");
  judge(taken(50000, 0), {{49990, kMinute, V::Falls}, {50001, 2 * kMinute, V::Take}}, "a fall");
  // A stamp later than the clock tells no time: only a fall can be told.
  MeterBasis untimed = taken(1000, 0);
  untimed.timed = false;
  judge(untimed, {{900, 10, V::Falls}, {597117927016.0, 20, V::TooSteep}, {90000, 20, V::Take}},
        "a basis of no known time");
  meter_power_max_w = 100000;
  judge(taken(1000, 0), {{2000, kMinute, V::Take}}, "a larger power set");
  meter_power_max_w = METER_POWER_MAX_DEFAULT_W;
}

// A meter that started again shows it in readings that go on from its new count: the third of
// them in a row is taken.  Falls that do not go on from each other, or that are doubtful, are
// damage and start no such row.
TEST(MeterCheck, ReadingsInARowBelowTheLastOneShowAMeterThatStartedAgain) {
  judge(taken(50000, 0),
        {{10, kMinute, V::Falls},
         {11, 2 * kMinute, V::Falls},
         {12, 3 * kMinute, V::Restart},
         {13, 4 * kMinute, V::Take},
         {12, 5 * kMinute, V::Falls}},
        "a restarted meter");
  judge(taken(50000, 0),
        {{10, kMinute, V::Falls},
         {9, 2 * kMinute, V::Falls},
         {400, 3 * kMinute, V::Falls},
         {401, 4 * kMinute, V::Falls},
         {402, 5 * kMinute, V::Restart}},
        "falls that do not go on from each other");
  judge(taken(50000, 0),
        {{10, kMinute, V::Falls},
         {11, 2 * kMinute, V::Falls, true},
         {12, 3 * kMinute, V::Falls},
         {13, 4 * kMinute, V::Restart}},
        "a doubtful one among them");
  judge(taken(50000, 0),
        {{10, kMinute, V::Falls},
         {50001, 2 * kMinute, V::Take},
         {11, 3 * kMinute, V::Falls},
         {12, 4 * kMinute, V::Falls}},
        "a true reading between them");
}

class MeterLog : public ::testing::Test {
 protected:
  TempCwd dir;
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(MeterLog, TheLastWholeLineOfTheLogIsTheBasis) {
  const std::time_t now = 1419674733;  // 2014-12-27 10:05:33 UTC
  const int64_t nowMs = 5000000;
  const std::string older(600, '\n');  // the tail read is shorter than the log
  struct Case {
    const char* what;
    std::string log;  // "" for no log at all
    bool found;
    double wh;
    bool timed;
    int64_t atMs;
  } cases[] = {
      {"a line of 10:04", "2014/12/27,10:03, 60, 1200, 500\n2014/12/27,10:04, 60, 1234, 600\n",
       true, 1234, true, nowMs - 93000},
      {"a long log", older + "2014/12/27,10:04, 60, 1234, 600\n", true, 1234, true, nowMs - 93000},
      {"torn by a power cut", "2014/12/27,10:03, 60, 1200, 500\n2014/12/27,10:04, 60, 12", true,
       1200, true, nowMs - 153000},
      {"a torn line that the next append ended",
       "2014/12/27,10:03, 60, 1200, 500\n2014/12/27,10:04, 60, 12\n", true, 1200, true,
       nowMs - 153000},
      {"stamped later than the clock", "2014/12/27,11:00, 60, 1234, 600\n", true, 1234, false, 0},
      {"no log", "", false, -1, false, 0},
      {"nothing whole in it", "2014/12/27,10:04, 60\n", false, -1, false, 0},
  };
  for (const Case& c : cases) {
    std::remove("tap_40B18D57.csv");
    if (!c.log.empty()) write_file("tap_40B18D57.csv", c.log);
    MeterBasis b;
    EXPECT_EQ(meterFromLog(b, "tap_40B18D57.csv", now, nowMs), c.found) << c.what;
    EXPECT_TRUE(b.looked) << c.what;
    EXPECT_EQ(b.wh, c.wh) << c.what;
    EXPECT_EQ(b.timed, c.timed) << c.what;
    if (c.timed) {
      EXPECT_EQ(b.atMs, c.atMs) << c.what;
    }
  }
}

}  // namespace
