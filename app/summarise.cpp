#include "app/summarise.h"

#include <cstdio>

#include "app/tap_log.h"
#include "app/timestamp.h"
#include "pages/compress.h"
#include "pages/console.h"
#include "pages/file_out.h"
#include "xbee/xbee.h"

namespace {

// Value kinds of a tap log's columns for the summariser: power, then no further column.
constexpr int KIND_POWER = 3;
constexpr int KIND_NONE = 8;
// The summariser's word for "from the log's first line".
constexpr const char* ALL_DAYS = "2000/01/01";

void summarise(const char* date, std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count,
               bool all) {
  std::FILE* out = pages_console();
  fprintDateSt(out, appLocalTime());
  if (count > TAP_MAX) count = TAP_MAX;
  // All taps' files reach the disk in one round, after the last run.
  const ReplaceBatch batch;
  for (int i = 0; i < count && !summarise_stop.load(std::memory_order_relaxed); ++i) {
    TapLogName name = tapLogName(ieee.data() + i * TAP_ADDR_SIZE);
    if (all) {
      std::fprintf(out, "Compress Data All %s\n", name.data());
    } else {
      std::fprintf(out, "Compress Data %s %s\n", date, name.data());
    }
    compress_data(all ? ALL_DAYS : date, name.data(), KIND_POWER, KIND_NONE, KIND_NONE);
  }
}

}  // namespace

std::atomic<bool> summarise_stop = false;

int compressData(const char* date, std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count) {
  summarise(date, ieee, count, false);
  return 0;
}

int compressDataAll(std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count) {
  summarise(nullptr, ieee, count, true);
  return 0;
}
