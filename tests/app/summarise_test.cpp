#include "app/summarise.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app_fixture.h"

namespace {

const Address kTap = kFridge.addr;

class SummariseTest : public AppTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories("data");
    std::filesystem::create_directories("htdocs");
    // Two days of one tap, and a second tap whose log is missing.
    write_file(kFridge.log(),
               "2014/12/26,10:05, 35, 12345, 67890\n2014/12/27,10:05, 40, 12400, 67950\n");
    std::memcpy(tapAddr(t, 0), kTap.data(), 8);
    std::memcpy(tapAddr(t, 1), kTap.data(), 8);
    // Only the last address byte differs, which gives the second tap its own log name, one that
    // SetUp never writes. Both calls must still return 0 and print its line.
    tapAddr(t, 1)[7] = 0x58;
    t.count = 2;
  }
  std::string run(bool all) {
    CaptureFd out(1);
    if (all) {
      EXPECT_EQ(compressDataAll(tapColumns(t).ieee, t.count), 0);
    } else {
      EXPECT_EQ(compressData("2014/12/27", tapColumns(t).ieee, t.count), 0);
    }
    return out.finish();
  }
};

TEST_F(SummariseTest, OneDayForEveryTap) {
  const std::string out = run(false);
  EXPECT_EQ(out.rfind(kStamp + "Compress Data 2014/12/27 tap_40B18D57.csv\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n" + kStamp + "Compress Data 2014/12/27 tap_40B18D58.csv\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::filesystem::exists("data/141227_tap_40B18D57.csv"));
  EXPECT_FALSE(std::filesystem::exists("data/141226_tap_40B18D57.csv"));
}

TEST_F(SummariseTest, AllDaysForEveryTap) {
  const std::string out = run(true);
  EXPECT_EQ(out.rfind(kStamp + "Compress Data All tap_40B18D57.csv\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n" + kStamp + "Compress Data All tap_40B18D58.csv\n"), std::string::npos)
      << out;
  EXPECT_TRUE(std::filesystem::exists("data/141226_tap_40B18D57.csv"));
  EXPECT_TRUE(std::filesystem::exists("data/141227_tap_40B18D57.csv"));
}

// A stamp alone would run on into the next console line.
TEST_F(SummariseTest, NoTapsPrintsNothing) {
  t.count = 0;
  EXPECT_EQ(run(false), "");
  EXPECT_EQ(run(true), "");
  EXPECT_FALSE(std::filesystem::exists("data/141227_tap_40B18D57.csv"));
}

}  // namespace

namespace {

// The clock stands at 2014/12/27 10:05: yesterday is 2014/12/26.
class SummariseAtStartTest : public SummariseTest {
 protected:
  void SetUp() override {
    SummariseTest::SetUp();
    t.count = 1;
    write_file(kFridge.log(),
               "2014/12/24,10:05, 10\n2014/12/25,10:05, 20\n2014/12/26,10:05, 30\n"
               "2014/12/26,23:59, 40\n2014/12/27,10:05, 50\n");
  }
  std::string start() {
    CaptureFd out(1);
    CaptureFd err(2);
    summariseAtStart(t);
    said = err.finish();
    return out.finish();
  }
  static bool lastLine(const char* path, const std::string& line) {
    const std::string text = read_file(path);
    return text.size() >= line.size() &&
           text.compare(text.size() - line.size(), line.size(), line) == 0;
  }
  static bool day(const char* yymmdd) {
    return std::filesystem::exists(std::string("data/") + yymmdd + "_tap_40B18D57.csv");
  }
  std::string said;
};

// A midnight that passed while the monitor was not running: every day after the newest day
// summarised whole is summarised at the start, and that day moves on to yesterday.
TEST_F(SummariseAtStartTest, DaysMissedSinceTheLastWholeDayAreSummarised) {
  write_file(SUMMARY_WHOLE_FILE, "2014/12/24\n");
  const std::string out = start();
  EXPECT_NE(out.find("Compress Data 2014/12/25 tap_40B18D57.csv\n"), std::string::npos) << out;
  EXPECT_FALSE(day("141224"));
  EXPECT_TRUE(day("141225") && day("141226") && day("141227"));
  EXPECT_TRUE(lastLine("data/141226_tap_40B18D57.csv", "2014/12/26,23:00, 40.000000\n"));
  EXPECT_EQ(read_file(SUMMARY_WHOLE_FILE), "2014/12/26\n");
  // Up to date: the next start summarises nothing.
  EXPECT_EQ(start(), "");
  // No record yet (a first start): the days before are taken as they are, from now on known.
  std::filesystem::remove(SUMMARY_WHOLE_FILE);
  EXPECT_EQ(start(), "");
  EXPECT_EQ(read_file(SUMMARY_WHOLE_FILE), "2014/12/26\n");
}

// The runs keep the record: an hourly run of today changes nothing, the midnight run of
// yesterday makes it whole; a run leaves no record of its placing behind.
TEST_F(SummariseAtStartTest, RunsKeepTheNewestWholeDay) {
  write_file(SUMMARY_WHOLE_FILE, "2014/12/25\n");
  struct Case {
    const char* date;  // nullptr: every day
    const char* whole;
  } cases[] = {
      {"2014/12/27", "2014/12/25\n"}, {"2014/12/26", "2014/12/26\n"}, {nullptr, "2014/12/26\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date ? c.date : "all");
    CaptureFd out(1);
    if (c.date)
      compressData(c.date, tapColumns(t).ieee, t.count);
    else
      compressDataAll(tapColumns(t).ieee, t.count);
    out.finish();
    EXPECT_EQ(read_file(SUMMARY_WHOLE_FILE), c.whole);
    EXPECT_FALSE(std::filesystem::exists(SUMMARY_RUN_FILE));
  }
  // A day after a gap is not whole by a run from a later day.
  write_file(SUMMARY_WHOLE_FILE, "2014/12/20\n");
  CaptureFd out(1);
  compressData("2014/12/26", tapColumns(t).ieee, t.count);
  out.finish();
  EXPECT_EQ(read_file(SUMMARY_WHOLE_FILE), "2014/12/20\n");
}

// A run cut while it placed its files is done again first; temporary names a cut left are
// removed and said.
TEST_F(SummariseAtStartTest, RecordedRunIsRedoneAndLeftoversRemoved) {
  write_file(SUMMARY_WHOLE_FILE, "2014/12/26\n");
  write_file("data/141225_tap_40B18D57.csv", "half placed\n");
  write_file(SUMMARY_RUN_FILE, "C\n");
  write_file(".replace.tmp", "00112233 44556677 unknown1\n");
  const std::string out = start();
  EXPECT_NE(out.find("Compress Data All tap_40B18D57.csv\n"), std::string::npos) << out;
  EXPECT_TRUE(lastLine("data/141225_tap_40B18D57.csv", "2014/12/25,10:00, 20.000000\n"));
  EXPECT_FALSE(std::filesystem::exists(SUMMARY_RUN_FILE));
  EXPECT_FALSE(std::filesystem::exists(".replace.tmp"));
  EXPECT_EQ(said, "ERROR:Removed ./.replace.tmp, left by a replacement that was cut off\n");

  write_file(SUMMARY_RUN_FILE, "c 2014/12/27\n");
  std::filesystem::remove("data/141227_tap_40B18D57.csv");
  EXPECT_NE(start().find("Compress Data 2014/12/27 tap_40B18D57.csv\n"), std::string::npos);
  EXPECT_TRUE(day("141227"));
  EXPECT_FALSE(std::filesystem::exists(SUMMARY_RUN_FILE));
}

}  // namespace
