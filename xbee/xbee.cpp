/*
 * Holds the state shared across the layer: port, addresses, error record, frame cache and link
 * status, plus a function that restores part of it.
 */
#include "xbee/xbee.h"

int xbeeComFd = -1;
struct termios oldtio {};
uint8_t xbee_com_port = 0;
std::array<char, XBEE_PATH_MAX> xbee_com_path{};

uint8_t PACKET_ID = 0;
std::array<uint8_t, 8> ADR_DEST = {0x00, 0x13, 0xA2, 0x00, 0x00, 0x00, 0x00, 0x00};
std::array<uint8_t, 2> SADR_DEST = {0xFF, 0xFE};
std::array<uint8_t, 8> ADR_FROM = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
uint8_t DEVICE_TYPE = XBEE_ROLE_COORDINATOR;

std::array<char, XBEE_ERR_LOG_SIZE> ERR_LOG{};
uint8_t ERR_CODE = 0;
std::array<XbeeRxBuf, XBEE_CACHE_ENTRIES> CACHE_MEM{};
uint8_t CACHE_COUNTER = 0;

bool xbee_link_down_flag = false;
int32_t xbee_link_retry_ms = 0;

// Leaves the port descriptor, path and saved terminal settings alone, so resetting does not lose
// an open port.
void xbee_reset_globals() {
  PACKET_ID = 0;
  ADR_DEST = {0x00, 0x13, 0xA2, 0x00, 0x00, 0x00, 0x00, 0x00};
  SADR_DEST = {0xFF, 0xFE};
  ADR_FROM = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  DEVICE_TYPE = XBEE_ROLE_COORDINATOR;
  ERR_LOG.fill(0);
  ERR_CODE = 0;
  // CACHE_MEM keeps its old bytes; only the count is cleared.
  CACHE_COUNTER = 0;
  xbee_link_down_flag = false;
}
