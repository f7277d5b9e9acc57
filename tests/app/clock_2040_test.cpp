// A clock past 2038: on a 32-bit board every time must still be 64 bits wide, from the clock
// reading through the stamps, the logs, the day files and their names, the status page and the
// MQTT state.  The zone is nine hours east, so the local conversion is exercised too.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "app/monitor.h"
#include "app/mqtt_text.h"
#include "app/status_page.h"
#include "app/summarise.h"
#include "app/tap_log.h"
#include "app/timestamp.h"
#include "harness/files.h"
#include "harness/names.h"
#include "support/pty.h"

static_assert(sizeof(std::time_t) == 8, "a 32-bit time_t ends in January 2038");
static_assert(sizeof(off_t) == 8, "a 32-bit off_t ends at 2 GiB");

namespace {

constexpr std::time_t kJan2040 = 2208988800;  // 2040-01-01 00:00:00 UTC, 09:00:00 in the zone
constexpr std::time_t kHour = 3600;

class Clock2040Test : public ::testing::Test {
 protected:
  TempCwd dir;
  TapTable t;
  void SetUp() override {
    setenv("TZ", "JST-9", 1);
    tzset();
    tapTableDefaults(t);
  }
  void TearDown() override { app_fixed_time = 0; }
};

TEST_F(Clock2040Test, ConsoleStampsAndMqttTimesAcrossTheWidthsOfThirtyTwoBits) {
  struct Case {
    std::time_t at;
    const char* console;  // printDate
    const char* iso;      // last_seen
  } cases[] = {
      {2147483647, "2038/01/19 12:14:07 ", "2038-01-19T12:14:07+09:00"},  // the last signed one
      {2147483648, "2038/01/19 12:14:08 ", "2038-01-19T12:14:08+09:00"},
      {kJan2040 + 5 * 60 + 3, "2040/01/01 09:05:03 ", "2040-01-01T09:05:03+09:00"},
      {2214140399, "2040/02/29 23:59:59 ", "2040-02-29T23:59:59+09:00"},  // a leap day's end
      {4294967296, "2106/02/07 15:28:16 ", "2106-02-07T15:28:16+09:00"},  // past unsigned too
  };
  for (const Case& c : cases) {
    app_fixed_time = c.at;
    std::string out;
    {
      CaptureFd capture(1);
      printDate();
      std::fflush(stdout);
      out = capture.finish();
    }
    EXPECT_EQ(out, c.console) << c.at;
    std::string joined = c.console;  // "YYYY/MM/DD,hh:mm:ss,"
    joined[10] = ',';
    joined.back() = ',';
    EXPECT_STREQ(sprintDate(), joined.c_str()) << c.at;
    EXPECT_STREQ(mqttIsoTime(c.at).data(), c.iso) << c.at;

    MqttTapValues v;
    v.last_seen = c.at;
    std::array<char, MQTT_PAYLOAD_MAX> payload{};
    const std::size_t len = mqttStatePayload(payload, "fridge", v);
    EXPECT_NE(std::string(payload.data(), len).find("\"last_seen\": \"" + std::string(c.iso)),
              std::string::npos)
        << std::string(payload.data(), len);
  }
}

TEST_F(Clock2040Test, TapLogDayFilePagesAndStatusPageOfADayIn2040) {
  std::filesystem::create_directories("data");
  std::filesystem::create_directories("htdocs");
  std::filesystem::create_directories("examples/htdocs");
  // Readings at 09:05, 09:35 and 10:05 on the first day of 2040, and one at 09:00 the day after.
  const struct {
    std::time_t at;
    double power;
    uint32_t elapsed;
  } readings[] = {
      {kJan2040 + 5 * 60, 30, 4000000000U},  // the taps' own 32-bit elapsed time, near its top
      {kJan2040 + 35 * 60, 40, 4000001800U},
      {kJan2040 + kHour + 5 * 60, 50, 4000003600U},
      {kJan2040 + 24 * kHour, 60, 4000086400U},
  };
  double energy = 12345;
  for (const auto& r : readings) {
    app_fixed_time = r.at;
    ASSERT_EQ(saveTapData(kFridge.addr.data(), energy, r.power, r.elapsed), 0);
    energy += 10;
  }
  EXPECT_EQ(read_file(kFridge.log()),
            "2040/01/01,09:05, 30, 12345, 4000000000\n"
            "2040/01/01,09:35, 40, 12355, 4000001800\n"
            "2040/01/01,10:05, 50, 12365, 4000003600\n"
            "2040/01/02,09:00, 60, 12375, 4000086400\n");

  // The summarising of the first day, as the hour's tick runs it with the pass's date.
  app_fixed_time = kJan2040 + 15 * kHour;
  std::memcpy(tapAddr(t, 0), kFridge.addr.data(), 8);
  t.count = 1;
  std::string out;
  {
    CaptureFd capture(1);
    EXPECT_EQ(compressData("2040/01/01", tapColumns(t).ieee, t.count), 0);
    std::fflush(stdout);
    out = capture.finish();
  }
  EXPECT_EQ(out.rfind("2040/01/02 00:00:00 Compress Data 2040/01/01 tap_40B18D57.csv\n", 0), 0u)
      << out;
  const std::string day = read_file("data/400101_" + kFridge.log());
  EXPECT_NE(day.find("2040/01/01,09:00, 35.000000\n"), std::string::npos) << day;
  EXPECT_NE(day.find("2040/01/01,10:00, 50.000000\n"), std::string::npos) << day;
  EXPECT_EQ(day.find("2040/01/02"), std::string::npos) << day;
  // From the date to the log's end: the next day too, its page linking back to the first.
  const std::string next = read_file("data/400102_" + kFridge.log());
  EXPECT_NE(next.find("2040/01/02,09:00, 60.000000\n"), std::string::npos) << next;
  EXPECT_TRUE(std::filesystem::exists("htdocs/400101_" + kFridge.log() + ".html"));
  EXPECT_NE(read_file("htdocs/400102_" + kFridge.log() + ".html").find("400101_" + kFridge.log()),
            std::string::npos);
  EXPECT_NE(read_file("htdocs/" + kFridge.log() + ".html").find("400102_" + kFridge.log()),
            std::string::npos);

  const TapColumns c = tapColumns(t);
  htmlOut(c.ieee, c.name, c.powSum, c.power, c.elapsed, c.flag, t.count);
  EXPECT_NE(read_file("examples/htdocs/index.html").find("ZigBee Smart Plugs 2040/01/02 00:00"),
            std::string::npos);
}

}  // namespace
