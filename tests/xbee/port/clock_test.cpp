#include "xbee/port/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

TEST(Clock, WaitLastsAtLeastItsLength) {
  for (int32_t ms : {0, 1, 20, 120}) {
    SCOPED_TRACE(ms);
    int32_t before = clock_ms();
    auto t0 = Clock::now();
    int32_t last = wait_millisec(ms);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    // The clock must read strictly past start + ms, so even 0 sees it move.
    EXPECT_GT(static_cast<int32_t>(static_cast<uint32_t>(last) - static_cast<uint32_t>(before)),
              ms);
    EXPECT_GE(took, static_cast<long>(ms) * 1000 - 1000);
    EXPECT_LT(took, static_cast<long>(ms) * 1000 + 500000);
  }
}

TEST(Clock, WaitSleepsRatherThanSpins) {
  std::clock_t cpu0 = std::clock();
  wait_millisec(200);
  double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu_ms, 50.0);
}

TEST(Clock, EndTestAcrossWraps) {
  const int32_t near_max = INT32_MAX - 10;
  const int32_t wrapped_end = static_cast<int32_t>(static_cast<uint32_t>(near_max) + 100u);
  const struct {
    int32_t now, end;
    bool passed;
  } cases[] = {
      {1000, 1100, false},
      {1100, 1100, false},
      {1101, 1100, true},
      // End wrapped past the largest positive value: not over until the clock wraps and passes it.
      {near_max, wrapped_end, false},
      {INT32_MAX, wrapped_end, false},
      {INT32_MIN, wrapped_end, false},
      {wrapped_end, wrapped_end, false},
      {wrapped_end + 1, wrapped_end, true},
      // Crossing from -1 to 0, and a wake-up well after an end just before it.
      {-50, 50, false},
      {51, 50, true},
      {-5, -1, false},
      {150, 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "now " << c.now << " end " << c.end);
    EXPECT_EQ(wait_millisec_passed(c.now, c.end), c.passed);
  }
}

TEST(Clock, CountersFollowTheirClocks) {
  uint32_t t0 = timera();
  wait_millisec(30);
  uint32_t past = past_time(t0);
  EXPECT_GE(past, 9u);
  EXPECT_LT(past, 200u);

  std::time_t now = std::time(nullptr);
  uint8_t t = time1s256();
  EXPECT_LE(static_cast<uint8_t>(t - static_cast<uint8_t>(now)), 1);
}

}  // namespace
