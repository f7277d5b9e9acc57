// The whole monitor on a moving clock: start-up against a module that answers, the tap list, then
// passes of the main loop with keys, where each pass moves the calendar on by a step of the
// input's choosing (the minute ticks and the hourly summarising at minute 0, also across
// midnight, the page seconds, the polls and their replies, joining and its close).
//
// Input: the number of listed taps (above 8: no list), the start as quarter minutes after
// 2026/12/19 23:00, the length P of the pass script, P script bytes, then the line: its front
// is received, its back decides the module's answers (fake_serial.h).  A script byte d moves
// the clock on by STEP_MS[d & 0x0F]; with bits 4 and 5 both set the next byte is a key.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/metering.h"
#include "app/monitor.h"
#include "app/tap_list.h"
#include "app/tap_log.h"
#include "app/timestamp.h"
#include "fuzz/fake_serial.h"
#include "fuzz/scratch_dir.h"
#include "xbee/compat.h"

namespace {

constexpr int PASSES_MAX = 400;
// 2026/12/19 23:00:00 UTC: an hour's change and midnight lie within the reach of a run.
constexpr std::time_t BASE_TIME = 1797721200;
constexpr std::array<uint32_t, 16> STEP_MS = {
    0, 1, 20, 100, 500, 1000, 1000, 2000, 5000, 10000, 15000, 20000, 30000, 60000, 300000, 3600000};

void tap_address(int i, uint8_t* out) {
  const uint8_t addr[8] = {0x00, 0x13, 0xA2, 0x00,
                           0x40, 0xB4, 0xA3, static_cast<uint8_t>(0xC1 + i)};
  std::memcpy(out, addr, 8);
}

// A list of `n` taps, or none at all for n > 8; the first tap has a log of the evening before.
void write_files(int n) {
  if (n <= TAP_MAX) {
    std::array<char, 512> text{};
    std::size_t len = 0;
    for (int i = 0; i < n; ++i) {
      uint8_t a[8];
      tap_address(i, a);
      len += static_cast<std::size_t>(std::snprintf(
          text.data() + len, text.size() - len, "%02X%02X%02X%02X%02X%02X%02X%02X TAP%d\n", a[0],
          a[1], a[2], a[3], a[4], a[5], a[6], a[7], i + 1));
    }
    scratch_write(TAP_LIST_FILE, reinterpret_cast<const uint8_t*>(text.data()), len);
  }
  uint8_t a[8];
  tap_address(0, a);
  const char log[] =
      "2026/12/19,22:05, 120, 1000, 300\n2026/12/19,22:40, 130, 1050, 2400\n"
      "2026/12/19,23:10, 90, 1100, 4200\n";
  scratch_write(tapLogName(a).data(), reinterpret_cast<const uint8_t*>(log), sizeof log - 1);
}

long log_lines(const uint8_t* ieee) {
  FILE* f = std::fopen(tapLogName(ieee).data(), "r");
  if (f == nullptr) return 0;
  long lines = 0;
  for (int c; (c = std::fgetc(f)) != EOF;)
    if (c == '\n') ++lines;
  std::fclose(f);
  return lines;
}

void check_table(const TapTable& t, const LoopState& st) {
  if (t.count < 0 || t.count > TAP_MAX) __builtin_trap();
  for (const Tap& tap : t.tap)
    if (tap.flag < -60 || tap.flag > 1) __builtin_trap();
  if (st.joinOpen != 0 && st.joinOpen != 1) __builtin_trap();
  if (CACHE_COUNTER > XBEE_CACHE_ENTRIES) __builtin_trap();
  if (std::memchr(st.lastDate.data(), '\0', st.lastDate.size()) == nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  scratch_dir_enter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  scratch_dir_reset();
  xbee_reset_globals();
  xbee_com_path.fill('\0');
  const int listed = data[0] % 10;
  write_files(listed);
  const std::time_t base = BASE_TIME + data[1] * 15;
  const std::size_t script_len = std::min<std::size_t>(data[2], size - 3);
  const uint8_t* script = data + 3;
  std::size_t next = 0;
  fake_serial_feed(data + 3 + script_len, size - 3 - script_len);
  fake_serial_answer(true);
  app_fixed_time = base;

  static TapTable t;
  static LoopState st;
  t = TapTable{};
  st = LoopState{};
  tapTableDefaults(t);
  initXBeePort(1);
  if (xbee_start_failure() != XbeeStartFailure::None) {
    app_fixed_time = 0;
    return 0;
  }
  app_fixed_time = base + fake_serial_now() / 1000;
  TapColumns listed_cols = tapColumns(t);
  t.count = readIeee(listed_cols.ieee, listed_cols.name);
  tapTakeColumns(t, listed_cols);
  const bool had_list = t.count >= 0;
  if (!had_list) {
    paringJoinEnable();
    st.joinOpen = 1;
    t.count = 0;
  }
  xbee_atai();

  uint8_t first[8];
  tap_address(0, first);
  const long lines_before = log_lines(first);
  long accepted = 0;
  bool counted = true;
  int idle = 0;
  for (int pass = 0; pass < PASSES_MAX; ++pass) {
    const int d = next < script_len ? script[next++] : -1;
    uint32_t step = 1000;
    int key = NO_KEY;
    if (d >= 0) {
      step = STEP_MS[d & 0x0F];
      if ((d & 0x30) == 0x30 && next < script_len) key = script[next++];
    } else if (fake_serial_left() == 0 && fake_serial_pending() == 0 && CACHE_COUNTER == 0 &&
               ++idle > 2) {
      break;
    }
    fake_serial_advance(step);
    app_fixed_time = base + fake_serial_now() / 1000;
    const std::tm now = appLocalTime();
    const int flag_before = t.tap[0].flag;
    const int minute_before = st.lastMinute;
    const int count_before = t.count;
    const int quit = loopPass(t, st, now, key);
    check_table(t, st);
    if (st.lastMinute != now.tm_min || st.lastSecond != now.tm_sec) __builtin_trap();
    if (t.count < count_before) __builtin_trap();
    // One receive attempt a pass: a summation reply of the first tap taken in this pass shows as
    // its flag turned 1 (a minute tick first sets every flag back).
    if (key == 'f') counted = false;
    if (t.count > 0 && t.tap[0].flag == 1 && (flag_before != 1 || st.lastMinute != minute_before))
      ++accepted;
    if (quit) break;
  }
  // Every summation reply taken is in the log once, and the list on disk is the table.
  if (counted && had_list && listed >= 1 && log_lines(first) != lines_before + accepted)
    __builtin_trap();
  TapTable fresh;
  tapTableDefaults(fresh);
  TapColumns again = tapColumns(fresh);
  const int n = readIeee(again.ieee, again.name);
  if (n >= 0 ? n != t.count : t.count != 0) __builtin_trap();
  if (n > 0 && std::memcmp(again.ieee.data(), tapColumns(t).ieee.data(), n * TAP_ADDR_SIZE) != 0)
    __builtin_trap();
  app_fixed_time = 0;
  return 0;
}
