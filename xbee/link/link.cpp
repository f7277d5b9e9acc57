/*
 * Binds the link layer to a serial port through a table of plain functions. Each port operation
 * gets the port back as an untyped context pointer and forwards to it; sleeping, time and stop
 * requests ignore the context. The default link and the fixed names that alias its members live
 * here too.
 */
#include "xbee/link/link.h"

#include "xbee/port/clock.h"
#include "xbee/port/keyboard.h"
#include "xbee/port/serial.h"

namespace {

XbeePort& as_port(void* context) {
  return *static_cast<XbeePort*>(context);
}

int on_peek(void* c, std::size_t at, uint8_t timeout) {
  return xbee_port_peek(as_port(c), at, timeout);
}
void on_take(void* c, std::size_t n) {
  xbee_port_take(as_port(c), n);
}
uint8_t on_write(void* c, const uint8_t* data, uint8_t len, bool secret) {
  return xbee_port_write(as_port(c), data, len, secret);
}
uint8_t on_drained(void* c) {
  return xbee_port_drained(as_port(c));
}
uint8_t on_reopen(void* c) {
  return xbee_port_reopen(as_port(c));
}
int on_close(void* c) {
  return xbee_port_close(as_port(c));
}
int on_clear(void* c) {
  return xbee_port_clear(as_port(c));
}
int32_t on_wait(void*, int32_t ms) {
  return wait_millisec(ms);
}
int32_t on_now(void*) {
  return clock_ms();
}
bool on_wait_stop(void*, int32_t ms) {
  return kbd_wait_stop(ms);
}
bool on_stopping(void*) {
  return kbd_stopping();
}

// Positional: the order must match the fields of XbeePortOps. Being constexpr lets the default
// link be built at compile time.
constexpr XbeePortOps serial_ops(XbeePort* port) {
  return {port,     on_peek,  on_take, on_write, on_drained,   on_reopen,
          on_close, on_clear, on_wait, on_now,   on_wait_stop, on_stopping};
}

}  // namespace

// The link keeps only the port's address, so the port must outlive it.
XbeeLink xbee_link_on(XbeePort& port) {
  return xbee_link_new(serial_ops(&port));
}

// constinit makes the link ready before any dynamic initializer runs.
constinit XbeeLink xbee_default_link = xbee_link_new(serial_ops(&xbee_default_port));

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
  // Assigns in place, so the references above stay valid; the cache, counters and down flag are
  // cleared too.
  xbee_default_link = xbee_link_new(xbee_default_link.port);
}
