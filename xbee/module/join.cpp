#include "xbee/module/join.h"

#include <cstring>

#include "xbee/xbee.h"

namespace {

constexpr uint8_t JOIN_CLOSED = 0;
constexpr uint8_t JOIN_UNLIMITED = 255;
constexpr uint8_t JOIN_MOMENT_MAX = 9;  // too short to be worth a watch
constexpr uint8_t NODE_IDENTIFICATION = 0x95;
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
    if (find == NODE_IDENTIFICATION) break;
    if (!xbee_at_rx(buf.data())) continue;
    find = xbee_from_acum(buf.data());
    if (find != NODE_IDENTIFICATION) {
      find = 0;
      continue;
    }
    xbee_log(1, "Found device ", NODE_IDENTIFICATION);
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
  XbeeRxBuf buf{};
  buf[0] = seconds;
  int result = 0;
  if (!xbee_tx_rx("ATNJ", buf.data(), 1)) {
    xbee_log(5, "ERROR:xbee_atnj", 0);
  } else {
    wait_millisec(100);
    if (seconds == JOIN_UNLIMITED) {
      xbee_log(3, "CAUTION:ATNJ=", JOIN_UNLIMITED);
      wait_millisec(1000);
      result = -1;
    } else {
      result = seconds <= JOIN_MOMENT_MAX ? 1 : watch_for_device(seconds);
      buf[0] = JOIN_CLOSED;
      xbee_tx_rx("ATNJ", buf.data(), 1);
      xbee_log(1, "done:atnj=0x00", 0);
    }
  }
  xbee_log(1, "done:xbee_atnj", static_cast<uint8_t>(result));
  return result;
}

int xbee_ratnj(const uint8_t* address, uint8_t seconds) {
  xbee_address(address);
  XbeeRxBuf buf{};
  buf[0] = seconds;
  int result = 0;
  if (xbee_tx_rx("RATNJ", buf.data(), 1)) {
    uint8_t applied = xbee_tx_rx("ATAC", buf.data(), 0);
    xbee_log(1, "done:ratnj", applied);
    result = -1;
  }
  xbee_log(1, "done:xbee_ratnj", static_cast<uint8_t>(result));
  return result;
}

int xbee_atnc() {
  XbeeRxBuf buf{};
  int result = -1;
  if (xbee_tx_rx("ATNC", buf.data(), 0) && buf[7] == 0) {
    result = buf[8];
    warn_few_children(result);
    if (result == 0) xbee_log(3, "CAUTION:Cannot Join More", 0);
  }
  xbee_log(1, "done:xbee_atnc", static_cast<uint8_t>(result));
  return result;
}

int xbee_ratnc(const uint8_t* address) {
  xbee_address(address);
  XbeeRxBuf buf{};
  int result = -1;
  if (xbee_tx_rx("RATNC", buf.data(), 0) && buf[17] == 0) {
    result = buf[18];
    warn_few_children(result);
  }
  xbee_log(1, "done:xbee_ratnc", static_cast<uint8_t>(result));
  return result;
}

int xbee_atai() {
  xbee_log(1, "started:xbee_atai", 0);
  XbeeRxBuf buf{};
  int result = -1;
  if (xbee_tx_rx("ATAI", buf.data(), 0) && buf[7] == 0) result = buf[8];
  xbee_log(1, "done:xbee_atai", static_cast<uint8_t>(result));
  return result;
}
