// Stands in for xbee/port/serial.cpp and xbee/port/clock.cpp.
#include "fuzz/fake_serial.h"

#include <ctime>

#include "xbee/xbee.h"

const char* xbee_tty_prefix = "/dev/null/ttyS";

namespace {

const uint8_t* line = nullptr;
std::size_t line_size = 0;
std::size_t line_pos = 0;
// Milliseconds; moves on with every read, wait and look at the clock so that loops that wait
// for a time to pass always end.
uint32_t now_ms = 0;

}  // namespace

void fake_serial_feed(const uint8_t* data, std::size_t size) {
  line = data;
  line_size = size;
  line_pos = 0;
  now_ms = 0;
}

std::size_t fake_serial_left() {
  return line_size - line_pos;
}

uint8_t sci_init(uint8_t port) {
  if (port == 0 || port > 64) return 0;
  xbeeComFd = 3;
  xbee_com_port = port;
  return port;
}

uint8_t sci_init_path(const char*) {
  xbeeComFd = 3;
  return 1;
}

uint8_t sci_reopen() {
  xbeeComFd = 3;
  return 1;
}

int open_serial_port(const char*) {
  xbeeComFd = 3;
  return 0;
}

int close_serial_port() {
  xbeeComFd = -1;
  return 0;
}

int sci_buffered() {
  return 0;
}

int sci_peek(std::size_t at, uint8_t timeout) {
  if (at < line_size - line_pos) {
    now_ms += 1;
    return line[line_pos + at];
  }
  now_ms += static_cast<uint32_t>(timeout) + 1;
  return -1;
}

void sci_take(std::size_t n) {
  line_pos += n < line_size - line_pos ? n : line_size - line_pos;
}

int sci_getc(uint8_t timeout) {
  if (line_pos < line_size) {
    now_ms += 1;
    return line[line_pos++];
  }
  now_ms += static_cast<uint32_t>(timeout) + 1;
  return -1;
}

uint8_t sci_wait(uint8_t timeout) {
  if (line_pos < line_size) return 1;
  now_ms += static_cast<uint32_t>(timeout) + 1;
  return 0;
}

uint8_t sci_read(uint8_t timeout) {
  int c = sci_getc(timeout);
  return c < 0 ? 0 : static_cast<uint8_t>(c);
}

uint8_t sci_write(const uint8_t*, uint8_t, bool) {
  return 1;
}
uint8_t sci_write_check() {
  return 1;
}
int sci_clear() {
  return 0;
}

int32_t clock_ms() {
  return static_cast<int32_t>(++now_ms);
}

bool wait_millisec_passed(int32_t now, int32_t end) {
  return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(end)) > 0;
}

int32_t wait_millisec(int32_t ms) {
  now_ms += static_cast<uint32_t>(ms < 0 ? 0 : ms) + 1;
  return static_cast<int32_t>(now_ms);
}

void wait_millisec_250() {}
uint32_t timera() {
  return now_ms / 3;
}
uint32_t past_time(uint32_t t0) {
  return timera() - t0;
}
uint8_t time1s256() {
  return static_cast<uint8_t>(now_ms / 1000);
}
