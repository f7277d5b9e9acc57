#include "xbee/port/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "xbee/port/clock.h"
#include "xbee/port/deadline.h"
#include "xbee/port/keyboard.h"
#include "xbee/port/wait.h"

constinit XbeePort xbee_default_port = xbee_port_new();

const char* xbee_tty_prefix = "/dev/ttyS";

namespace {

constexpr uint8_t PORT_MAX = 64;
constexpr int64_t BYTE_NS = 1041667;  // one character at 9600 baud, 8N1

Deadline write_deadline(XbeePort& port) {
  if (!port.write_stalled) {
    port.write_end_ns = Deadline(SCI_WRITE_MS).end_ns();
    port.write_stalled = true;
  }
  return Deadline::at_ns(port.write_end_ns);
}

void rx_drop(XbeePort& port) {
  port.rx_head = 0;
  port.rx_len = 0;
}

// A failing line (hung up, no descriptor) reads as a silent one for the whole timeout, so callers
// that poll it keep their pace instead of spinning.
void wait_out(const Deadline& end) {
  port_sleep(end);
}

constexpr short LINE_FAILED = POLLHUP | POLLERR | POLLNVAL;

// Waits for the port's descriptor to become readable before `end`.  The poll events (> 0) when it
// did, or failed (LINE_FAILED among them); 0 when `end` passed (or a stop was asked for); -1 when
// there is no line to wait on, without waiting.
int wait_readable(const XbeePort& port, const Deadline& end) {
  if (port.fd < 0) return -1;
  for (;;) {
    pollfd line{port.fd, POLLIN, 0};
    const int r = port_wait(&line, 1, end);
    if (r > 0) return line.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    if (kbd_stop) return 0;
  }
}

bool fits(const char* text) {
  return std::strlen(text) < XBEE_PATH_MAX;
}

}  // namespace

uint8_t xbee_port_init(XbeePort& port, uint8_t com) {
  // COM0 has no device (COMn is ttyS(n-1)); the start-up scan never asks for it.
  if (com == 0 || com > PORT_MAX) {
    fprintf(stderr, "ERR:sci_init port=%d\n", com);
    return 0;
  }
  char name[XBEE_PATH_MAX];
  int n = snprintf(name, sizeof name, "%s%d", xbee_tty_prefix, com - 1);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) {
    fprintf(stderr, "ERR:sci_init port=%d\n", com);
    return 0;
  }
  if (xbee_port_open(port, name) != 0) {
    wait_millisec(100);
    xbee_port_close(port);
    wait_millisec(100);
    fprintf(stderr, "Failed serial COM%d (%s)\n", com, name);
    return 0;
  }
  fprintf(stderr, "Serial port = COM%d (%s)\n", com, name);
  port.com_port = com;
  return com;
}

uint8_t xbee_port_init_path(XbeePort& port, const char* path) {
  if (path == nullptr || !fits(path)) {
    fprintf(stderr, "ERR:sci_init path too long\n");
    return 0;
  }
  // A reopening passes the port's own path: copy before the open can fail and before anything
  // overwrites the buffer.
  char name[XBEE_PATH_MAX];
  std::memcpy(name, path, std::strlen(path) + 1);
  if (xbee_port_open(port, name) != 0) {
    wait_millisec(100);
    xbee_port_close(port);
    wait_millisec(100);
    fprintf(stderr, "Failed serial (%s)\n", name);
    return 0;
  }
  fprintf(stderr, "Serial port = %s\n", name);
  std::memcpy(port.path.data(), name, std::strlen(name) + 1);
  return 1;
}

uint8_t xbee_port_reopen(XbeePort& port) {
  if (port.path[0] != '\0') return xbee_port_init_path(port, port.path.data());
  return xbee_port_init(port, port.com_port);
}

int xbee_port_open(XbeePort& port, const char* path) {
  // O_NOCTTY: a program without a controlling terminal must not acquire the adapter, or pulling
  // it would hang the program up.  O_NONBLOCK: neither the open (modem lines) nor a write to a
  // wedged adapter may block; every wait is bounded by poll.
  port.fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (port.fd < 0) {
    perror(path);
    return -1;
  }
  rx_drop(port);
  // A regular file or /dev/null would take the frames written to it and answer nothing: only a
  // terminal is a serial line.
  if (tcgetattr(port.fd, &port.saved) != 0) {
    fprintf(stderr, "%s: not a terminal\n", path);
    close(port.fd);
    port.fd = -1;
    return -1;
  }
  termios tio;
  std::memset(&tio, 0, sizeof tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cflag = B9600 | CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  tcflush(port.fd, TCIFLUSH);
  tcsetattr(port.fd, TCSANOW, &tio);
  return 0;
}

int xbee_port_close(XbeePort& port) {
  rx_drop(port);
  if (port.fd < 0) return -1;
  tcsetattr(port.fd, TCSANOW, &port.saved);
  int r = close(port.fd);
  // The number may be reused by the next open file; a stale write must not land in it.
  port.fd = -1;
  return r;
}

int xbee_port_buffered(const XbeePort& port) {
  return static_cast<int>(port.rx_len);
}

int xbee_port_peek(XbeePort& port, std::size_t at, uint8_t timeout) {
  auto& rx = port.rx;
  if (at >= rx.size()) return -1;
  if (at < port.rx_len) return rx[port.rx_head + at];
  const Deadline end(timeout);
  for (;;) {
    const int ready = wait_readable(port, end);
    if (ready <= 0) {
      if (ready < 0) wait_out(end);
      return -1;
    }
    if (port.rx_head + port.rx_len == rx.size()) {
      std::memmove(rx.data(), rx.data() + port.rx_head, port.rx_len);
      port.rx_head = 0;
    }
    // Everything waiting, in one read.
    const std::size_t fill = port.rx_head + port.rx_len;
    const ssize_t n = read(port.fd, rx.data() + fill, rx.size() - fill);
    if (n > 0) {
      port.rx_len += static_cast<std::size_t>(n);
      if (at < port.rx_len) return rx[port.rx_head + at];
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    wait_out(end);  // readable but nothing to read: hung up
    return -1;
  }
}

void xbee_port_take(XbeePort& port, std::size_t n) {
  if (n >= port.rx_len) {
    rx_drop(port);
    return;
  }
  port.rx_head += n;
  port.rx_len -= n;
}

int xbee_port_getc(XbeePort& port, uint8_t timeout) {
  const int c = xbee_port_peek(port, 0, timeout);
  if (c >= 0) xbee_port_take(port, 1);
  return c;
}

uint8_t xbee_port_wait(XbeePort& port, uint8_t timeout) {
  if (port.rx_len > 0) return 1;
  const Deadline end(timeout);
  const int ready = wait_readable(port, end);
  if (ready == 0) return 0;
  // A failing line (an unplugged adapter reports a hang-up) waits out the timeout too, so it is
  // not polled flat out; the read that follows finds out what it is.
  if (ready < 0 || (ready & LINE_FAILED) != 0) wait_out(end);
  return 1;
}

uint8_t xbee_port_write(XbeePort& port, const uint8_t* data, uint8_t len, bool secret) {
  std::size_t done = 0;
  // No descriptor is a failure at once: errno holds whatever an earlier call left in it.
  while (done < len && port.fd >= 0) {
    const ssize_t n = write(port.fd, data + done, len - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    // The line takes nothing now: wait for room, but never for ever, and not past a stop.
    const Deadline end = write_deadline(port);
    if (end.passed() || kbd_stop) break;
    pollfd line{port.fd, POLLOUT, 0};
    const int r = port_wait(&line, 1, end);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (line.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
  }
  if (done == len) port.write_stalled = false;
  if (done == len) return 1;
  if (secret) {
    fprintf(stderr, "sci_write ERR:d[%02zu]\n", done);
  } else {
    fprintf(stderr, "sci_write ERR:d[%02zu]=0x%02x\n", done, data[done]);
  }
  return 0;
}

uint8_t xbee_port_drained(XbeePort& port) {
  if (port.fd < 0) return 1;
  const Deadline end =
      port.write_stalled ? Deadline::at_ns(port.write_end_ns) : Deadline(SCI_WRITE_MS);
  for (;;) {
    int queued = 0;
    if (ioctl(port.fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return 1;
    if (end.passed() || kbd_stop) return 1;
    // Sleep about as long as the queued characters take to leave, not in small slices.
    port_sleep(Deadline::at_ns(mono_ns() + queued * BYTE_NS + NS_PER_MS).sooner(end));
  }
}

int xbee_port_clear(XbeePort& port) {
  rx_drop(port);
  return tcflush(port.fd, TCIOFLUSH);
}

bool xbee_port_set_path(XbeePort& port, const char* path) {
  if (path == nullptr) path = "";
  const std::size_t len = std::strlen(path);
  if (len >= port.path.size()) return false;
  std::memmove(port.path.data(), path, len + 1);
  return true;
}

// The default port under the fixed names.

uint8_t sci_init(uint8_t port) {
  return xbee_port_init(xbee_default_port, port);
}

uint8_t sci_init_path(const char* path) {
  return xbee_port_init_path(xbee_default_port, path);
}

uint8_t sci_reopen() {
  return xbee_port_reopen(xbee_default_port);
}

int open_serial_port(const char* path) {
  return xbee_port_open(xbee_default_port, path);
}

int close_serial_port() {
  return xbee_port_close(xbee_default_port);
}

int sci_buffered() {
  return xbee_port_buffered(xbee_default_port);
}

int sci_peek(std::size_t at, uint8_t timeout) {
  return xbee_port_peek(xbee_default_port, at, timeout);
}

void sci_take(std::size_t n) {
  xbee_port_take(xbee_default_port, n);
}

int sci_getc(uint8_t timeout) {
  return xbee_port_getc(xbee_default_port, timeout);
}

uint8_t sci_wait(uint8_t timeout) {
  return xbee_port_wait(xbee_default_port, timeout);
}

uint8_t sci_read(uint8_t timeout) {
  int c = sci_getc(timeout);
  return c < 0 ? 0 : static_cast<uint8_t>(c);
}

uint8_t sci_write(const uint8_t* data, uint8_t len, bool secret) {
  return xbee_port_write(xbee_default_port, data, len, secret);
}

uint8_t sci_write_check() {
  return xbee_port_drained(xbee_default_port);
}

int sci_clear() {
  return xbee_port_clear(xbee_default_port);
}
