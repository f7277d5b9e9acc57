/*
 * Connects a link to a serial port through a table of callbacks, whose context pointer hands the
 * port back to the callbacks that need it.
 */
#include "xbee/link/link.h"

#include "xbee/port/clock.h"
#include "xbee/port/keyboard.h"
#include "xbee/port/serial.h"

namespace {

// The cast is unchecked, so the context must be the XbeePort pointer that serial_ops stored.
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
// Waits, time and stop checks ignore the context: links on different ports share one clock and
// keyboard.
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
uint8_t on_seconds(void*) {
  return time1s256();
}
uint8_t on_open(void* c, uint8_t com) {
  XbeePort& port = as_port(c);
  // Number 0 opens the path held in the port, so a new path must be set before this call.
  return com == 0 ? xbee_port_init_path(port, port.path.data()) : xbee_port_init(port, com);
}
bool on_set_path(void* c, const char* path) {
  return xbee_port_set_path(as_port(c), path);
}
XbeeLineState on_state(void* c) {
  const XbeePort& port = as_port(c);
  return {port.fd, xbee_port_buffered(port), port.com_port, port.path.data()};
}

// Entries are positional; swapping two of the same signature, such as on_close and on_clear, would
// still compile.
constexpr XbeePortOps serial_ops(XbeePort* port) {
  return {port,       on_peek,  on_take,     on_write, on_drained,   on_reopen,
          on_close,   on_clear, on_wait,     on_now,   on_wait_stop, on_stopping,
          on_seconds, on_open,  on_set_path, on_state};
}

}  // namespace

// The link keeps the port's address, so the port must outlive it.
XbeeLink xbee_link_on(XbeePort& port) {
  return xbee_link_new(serial_ops(&port));
}

constinit XbeeLink xbee_default_link = xbee_link_new(serial_ops(&xbee_default_port));

void xbee_reset_globals() {
  // The callbacks and context in use carry over into the fresh link.
  xbee_default_link = xbee_link_new(xbee_default_link.port);
}
