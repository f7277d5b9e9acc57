// Arbitrary bytes on the serial line: the frame receiver, the receive dispatch with its frame
// cache, and (when the monitor is built) its handling of explicit receive frames.
//
// Byte 0 picks the path, the rest is the line:
//   bit 0: a command transaction first, so that frames arriving meanwhile fill the cache;
//   bit 1: the receiver alone, checked against its I/O-free twin on the same bytes;
//   bit 2: whole passes of the monitor's loop (all frame types) instead of the explicit
//          receive handling alone;
//   bit 3: the line in the escaped API mode (AP=2).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>

#include "app/metering.h"
#include "app/monitor.h"
#include "fuzz/fake_serial.h"
#include "fuzz/scratch_dir.h"
#include "xbee/compat.h"

namespace {

void receiver_agrees(const uint8_t* line, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    XbeeRxBuf live{};
    XbeeRxBuf pure{};
    fake_serial_feed(line + pos, size - pos);
    const uint8_t r_live = xbee_at_rx(live.data());
    const std::size_t taken = size - pos - fake_serial_left();
    std::size_t used = 0;
    const uint8_t r_pure = xbee_rx_parse(std::span(line + pos, size - pos), pure.data(), &used);
    if (r_live != r_pure || taken != used || live != pure) __builtin_trap();
    if (r_live > XBEE_RX_BUF_SIZE - 1) __builtin_trap();
    if (taken == 0) break;
    pos += taken;
  }
}

TapTable taps() {
  TapTable t;
  tapTableDefaults(t);
  const uint8_t known[2][8] = {{0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1},
                               {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB1, 0x8D, 0x57}};
  std::memcpy(tapAddr(t, 0), known[0], 8);
  std::memcpy(tapAddr(t, 1), known[1], 8);
  t.count = 2;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch_dir_enter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const uint8_t* line = data + 1;
  const std::size_t line_size = size - 1;

  if (mode & 2) {
    xbee_default_link.escaped = (mode & 8) != 0;
    receiver_agrees(line, line_size);
    return 0;
  }

  scratch_dir_reset();
  xbee_reset_globals();
  xbee_default_link.escaped = (mode & 8) != 0;
  fake_serial_feed(line, line_size);
  if (mode & 1) {
    XbeeRxBuf buf{};
    xbee_tx_rx("ATVR", buf.data(), 0);
    if (CACHE_COUNTER > XBEE_CACHE_ENTRIES) __builtin_trap();
  }
  TapTable t = taps();
  if (mode & 4) {
    // 12:34:07, a second without timed work after the first pass's minute tick.
    std::tm now{};
    now.tm_year = 126;
    now.tm_mon = 11;
    now.tm_mday = 20;
    now.tm_hour = 12;
    now.tm_min = 34;
    now.tm_sec = 7;
    LoopState st;
    for (std::size_t i = 0; i <= line_size + XBEE_CACHE_ENTRIES; i++) {
      if (i > 0 && fake_serial_left() == 0 && CACHE_COUNTER == 0) break;
      if (loopPass(t, st, now, NO_KEY) != 0) __builtin_trap();
      if (t.count < 0 || t.count > TAP_MAX) __builtin_trap();
    }
    return 0;
  }
  // Every call takes a cached frame or at least one byte, so this bound is never the one
  // that ends a run.
  for (std::size_t i = 0; i <= line_size + XBEE_CACHE_ENTRIES; i++) {
    if (fake_serial_left() == 0 && CACHE_COUNTER == 0) break;
    RxResult rx{};
    const int rc = xbee_rx_call(&rx);
    if (rx.payload.back() != 0) __builtin_trap();
    if (rx.frame_type == XBEE_FRAME_EXPLICIT_RECEIVE) dispatchExplicitRx(rx, rc, t);
    if (t.count < 0 || t.count > TAP_MAX) __builtin_trap();
  }
  return 0;
}
