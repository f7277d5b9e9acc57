#include "xbee/module/join.h"

#include <cstring>

#include "xbee/frame_layout.h"
#include "xbee/link/frame_rx.h"
#include "xbee/link/frame_tx.h"
#include "xbee/link/link.h"
#include "xbee/link/transaction.h"
#include "xbee/module/at_command.h"
#include "xbee/port/bytes.h"
#include "xbee/port/lcd.h"
#include "xbee/receive/dispatch.h"

namespace {

constexpr uint8_t JOIN_CLOSED = 0;
constexpr uint8_t JOIN_UNLIMITED = 255;
constexpr uint8_t JOIN_MOMENT_MAX = 9;  // too short to be worth a watch
constexpr uint8_t FEW_CHILDREN = 2;

// Reads frames until a node identification arrives or the seconds counter has advanced by
// seconds + 1 (modulo 256).  Every other frame read here is dropped: the watch owns the port
// while it runs.
int watch_for_device(XbeeLink& link, uint8_t seconds) {
  const uint8_t start = xbee_link_seconds(link);
  const unsigned span = seconds + 1u;
  int find = 0;
  XbeeRxBuf buf{};
  for (;;) {
    // Counted as elapsed seconds, not matched against the end mark: a pass that overruns the end
    // second must not stretch the watch by a whole turn of the counter.
    if (static_cast<uint8_t>(xbee_link_seconds(link) - start) >= span) {
      if (find == 0) xbee_log(link, 1, "no new device", 0);
      break;
    }
    if (find == XBEE_FRAME_NODE_ID) break;
    // Reads end at once after a stop: the watch would spin out its seconds.
    if (xbee_link_stopping(link)) break;
    if (!xbee_at_rx(link, buf.data())) continue;
    find = xbee_from_acum(link, buf.data());
    if (find != XBEE_FRAME_NODE_ID) {
      find = 0;
      continue;
    }
    xbee_log(link, 1, "Found device ", XBEE_FRAME_NODE_ID);
    link.dest = link.from;
    xbee_link_drain(link);
    xbee_link_clear(link);
  }
  return find;
}

void warn_few_children(XbeeLink& link, int children) {
  if (children <= FEW_CHILDREN)
    xbee_log(link, 3, "CAUTION:Many Children", static_cast<uint32_t>(children));
}

}  // namespace

int xbee_atnj(XbeeLink& link, uint8_t seconds) {
  xbee_log(link, 1, "started:xbee_atnj", seconds);
  int result = 0;
  if (!xbee_send_u8(link, "ATNJ", seconds)) {
    xbee_log(link, 5, "ERROR:xbee_atnj", 0);
  } else {
    xbee_link_wait(link, 100);
    if (seconds == JOIN_UNLIMITED) {
      xbee_log(link, 3, "CAUTION:ATNJ=", JOIN_UNLIMITED);
      xbee_link_wait(link, 1000);
      result = -1;
    } else {
      result = seconds <= JOIN_MOMENT_MAX ? 1 : watch_for_device(link, seconds);
      xbee_send_u8(link, "ATNJ", JOIN_CLOSED);
      xbee_log(link, 1, "done:atnj=0x00", 0);
    }
  }
  xbee_log(link, 1, "done:xbee_atnj", static_cast<uint8_t>(result));
  return result;
}

int xbee_ratnj(XbeeLink& link, const uint8_t* address, uint8_t seconds) {
  xbee_address(link, address);
  int result = 0;
  if (xbee_send_u8(link, "RATNJ", seconds)) {
    XbeeRxBuf buf{};
    uint8_t applied = xbee_tx_rx(link, "ATAC", buf.data(), 0);
    xbee_log(link, 1, "done:ratnj", applied);
    result = -1;
  }
  xbee_log(link, 1, "done:xbee_ratnj", static_cast<uint8_t>(result));
  return result;
}

int xbee_atnc(XbeeLink& link) {
  const int result = xbee_query_byte(link, "ATNC");
  if (result >= 0) {
    warn_few_children(link, result);
    if (result == 0) xbee_log(link, 3, "CAUTION:Cannot Join More", 0);
  }
  xbee_log(link, 1, "done:xbee_atnc", static_cast<uint8_t>(result));
  return result;
}

int xbee_ratnc(XbeeLink& link, const uint8_t* address) {
  xbee_address(link, address);
  const int result = xbee_query_byte(link, "RATNC");
  if (result >= 0) warn_few_children(link, result);
  xbee_log(link, 1, "done:xbee_ratnc", static_cast<uint8_t>(result));
  return result;
}

int xbee_atai(XbeeLink& link) {
  xbee_log(link, 1, "started:xbee_atai", 0);
  const int result = xbee_query_byte(link, "ATAI");
  xbee_log(link, 1, "done:xbee_atai", static_cast<uint8_t>(result));
  return result;
}

// The default link under the fixed names.

int xbee_atnj(uint8_t seconds) {
  return xbee_atnj(xbee_default_link, seconds);
}

int xbee_ratnj(const uint8_t* address, uint8_t seconds) {
  return xbee_ratnj(xbee_default_link, address, seconds);
}

int xbee_atnc() {
  return xbee_atnc(xbee_default_link);
}

int xbee_ratnc(const uint8_t* address) {
  return xbee_ratnc(xbee_default_link, address);
}

int xbee_atai() {
  return xbee_atai(xbee_default_link);
}
