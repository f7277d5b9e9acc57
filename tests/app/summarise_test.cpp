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
