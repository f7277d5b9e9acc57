#include "app/tap_log.h"

#include <cstdio>
#include <cstring>

#include "app/disk_sync.h"
#include "app/timestamp.h"
#include "pages/file_out.h"
#include "pages/jump.h"
#include "xbee/port/deadline.h"

Deadline tap_log_clock_error_quiet = Deadline(0);

namespace {

// The summarising stops at a stamp outside these years, so such a line would block every
// later summary of the tap.
constexpr int kFirstYear = 2000;
constexpr int kLastYear = 2099;
constexpr int64_t kClockErrorEveryMs = 60000;

}  // namespace

TapLogName tapLogName(const uint8_t* ieee) {
  TapLogName name{};
  std::memcpy(name.data(), "tap_00000000.csv", TAP_LOG_NAME_SIZE);
  for (std::size_t i = 0; i < 4; ++i) hex2a(ieee[4 + i], name.data() + 4 + 2 * i);
  return name;
}

int saveTapData(const uint8_t* ieee, double powSum, double power, uint32_t elapsed) {
  const TapLogName name = tapLogName(ieee);
  const int year = appLocalTime().tm_year + 1900;
  if (year < kFirstYear || year > kLastYear) {
    // A board without a real-time clock starts in 1970; readings are logged again as soon as
    // the clock is set.  One line a minute is enough to say so.
    if (tap_log_clock_error_quiet.passed()) {
      tap_log_clock_error_quiet = Deadline(kClockErrorEveryMs);
      std::fprintf(stderr, "ERROR:Clock not set (year %d), reading not logged to %s\n", year,
                   name.data());
    }
    return -1;
  }
  // "YYYY/MM/DD,hh:mm": the stamp without its seconds and trailing comma.
  constexpr std::size_t STAMP_LEN = 16;
  std::array<char, STAMP_LEN + 1> stamp{};
  std::memcpy(stamp.data(), sprintDate(), STAMP_LEN);
  std::array<char, 128> line{};
  const int len = std::snprintf(line.data(), line.size(), "%s, %.0f, %.0f, %lu\n", stamp.data(),
                                power, powSum, static_cast<unsigned long>(elapsed));
  if (len < 0 || static_cast<std::size_t>(len) >= line.size()) {
    std::fprintf(stderr, "Failed fwrite %s\n", name.data());
    return -1;
  }
  Appender a;
  if (!append_open(a, name.data())) {
    std::fprintf(stderr, "Failed fopen %s\n", name.data());
    return -1;
  }
  // A line torn by a power cut gets the new one on a line of its own.
  if (!append_whole(a, line.data(), static_cast<std::size_t>(len), true)) {
    std::fprintf(stderr, "Failed fwrite %s\n", name.data());
    return -1;
  }
  append_close(a);
  // On the disk within a minute, by the sync thread (or at once without it).
  diskSyncLog(name.data(), a.created);
  return 0;
}
