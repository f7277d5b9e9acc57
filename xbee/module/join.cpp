#include "xbee/module/join.h"

#include <cstring>

#include "xbee/frame_layout.h"
#include "xbee/link/frame_rx.h"
#include "xbee/link/frame_tx.h"
#include "xbee/link/link.h"
#include "xbee/link/transaction.h"
#include "xbee/module/at_command.h"
#include "xbee/port/bytes.h"
#include "xbee/port/clock.h"
#include "xbee/port/keyboard.h"
#include "xbee/port/lcd.h"
#include "xbee/port/serial.h"
#include "xbee/receive/dispatch.h"

namespace {

constexpr uint8_t JOIN_CLOSED = 0;
constexpr uint8_t JOIN_UNLIMITED = 255;
constexpr uint8_t JOIN_MOMENT_MAX = 9;  // too short to be worth a watch
constexpr uint8_t FEW_CHILDREN = 2;

// Reads frames until a node identification arrives or the seconds counter has advanced by
// seconds + 1 (modulo 256).  Every other frame read here is dropped: the watch owns the port
// while it runs.
int watch_for_device(uint8_t seconds) {
  const uint8_t start = time1s256();
  const unsigned span = seconds + 1u;
  int find = 0;
  XbeeRxBuf buf{};
  for (;;) {
    // Counted as elapsed seconds, not matched against the end mark: a pass that overruns the end
    // second must not stretch the watch by a whole turn of the counter.
    if (static_cast<uint8_t>(time1s256() - start) >= span) {
      if (find == 0) xbee_log(1, "no new device", 0);
      break;
    }
    if (find == XBEE_FRAME_NODE_ID) break;
    // Reads end at once after a stop: the watch would spin out its seconds.
    if (kbd_stopping()) break;
    if (!xbee_at_rx(buf.data())) continue;
    find = xbee_from_acum(buf.data());
    if (find != XBEE_FRAME_NODE_ID) {
      find = 0;
      continue;
    }
    xbee_log(1, "Found device ", XBEE_FRAME_NODE_ID);
    ADR_DEST = ADR_FROM;
    sci_write_check();
    sci_clear();
  }
  return find;
}

void warn_few_children(int children) {
  if (children <= FEW_CHILDREN)
    xbee_log(3, "CAUTION:Many Children", static_cast<uint32_t>(children));
}

}  // namespace

int xbee_atnj(uint8_t seconds) {
  xbee_log(1, "started:xbee_atnj", seconds);
  int result = 0;
  if (!xbee_send_u8("ATNJ", seconds)) {
    xbee_log(5, "ERROR:xbee_atnj", 0);
  } else {
    wait_millisec(100);
    if (seconds == JOIN_UNLIMITED) {
      xbee_log(3, "CAUTION:ATNJ=", JOIN_UNLIMITED);
      wait_millisec(1000);
      result = -1;
    } else {
      result = seconds <= JOIN_MOMENT_MAX ? 1 : watch_for_device(seconds);
      xbee_send_u8("ATNJ", JOIN_CLOSED);
      xbee_log(1, "done:atnj=0x00", 0);
    }
  }
  xbee_log(1, "done:xbee_atnj", static_cast<uint8_t>(result));
  return result;
}

int xbee_ratnj(const uint8_t* address, uint8_t seconds) {
  xbee_address(address);
  int result = 0;
  if (xbee_send_u8("RATNJ", seconds)) {
    XbeeRxBuf buf{};
    uint8_t applied = xbee_tx_rx("ATAC", buf.data(), 0);
    xbee_log(1, "done:ratnj", applied);
    result = -1;
  }
  xbee_log(1, "done:xbee_ratnj", static_cast<uint8_t>(result));
  return result;
}

int xbee_atnc() {
  const int result = xbee_query_byte("ATNC");
  if (result >= 0) {
    warn_few_children(result);
    if (result == 0) xbee_log(3, "CAUTION:Cannot Join More", 0);
  }
  xbee_log(1, "done:xbee_atnc", static_cast<uint8_t>(result));
  return result;
}

int xbee_ratnc(const uint8_t* address) {
  xbee_address(address);
  const int result = xbee_query_byte("RATNC");
  if (result >= 0) warn_few_children(result);
  xbee_log(1, "done:xbee_ratnc", static_cast<uint8_t>(result));
  return result;
}

int xbee_atai() {
  xbee_log(1, "started:xbee_atai", 0);
  const int result = xbee_query_byte("ATAI");
  xbee_log(1, "done:xbee_atai", static_cast<uint8_t>(result));
  return result;
}
