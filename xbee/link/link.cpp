#include "xbee/link/link.h"

#include "xbee/port/clock.h"
#include "xbee/port/keyboard.h"
#include "xbee/port/serial.h"

namespace {

constexpr XbeePortOps SERIAL_PORT = {sci_peek,   sci_take,          sci_write,   sci_write_check,
                                     sci_reopen, close_serial_port, sci_clear,   wait_millisec,
                                     clock_ms,   kbd_wait_stop,     kbd_stopping};

}  // namespace

constinit XbeeLink xbee_default_link = xbee_link_new(SERIAL_PORT);

uint8_t& PACKET_ID = xbee_default_link.packet_id;
std::array<uint8_t, 8>& ADR_DEST = xbee_default_link.dest;
std::array<uint8_t, 2>& SADR_DEST = xbee_default_link.dest_short;
std::array<uint8_t, 8>& ADR_FROM = xbee_default_link.from;
uint8_t& DEVICE_TYPE = xbee_default_link.device_type;
std::array<char, XBEE_ERR_LOG_SIZE>& ERR_LOG = xbee_default_link.err_log;
uint8_t& ERR_CODE = xbee_default_link.err_code;
std::array<XbeeRxBuf, XBEE_CACHE_ENTRIES>& CACHE_MEM = xbee_default_link.cache;
uint8_t& CACHE_COUNTER = xbee_default_link.cache_count;
XbeeCounters& xbee_counters = xbee_default_link.counters;
bool& xbee_link_down_flag = xbee_default_link.down;
int32_t& xbee_link_retry_ms = xbee_default_link.retry_ms;

void xbee_reset_globals() {
  xbee_default_link = xbee_link_new(xbee_default_link.port);
}
