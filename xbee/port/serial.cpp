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

int xbeeComFd = -1;
struct termios oldtio {};
uint8_t xbee_com_port = 0;
std::array<char, XBEE_PATH_MAX> xbee_com_path{};

const char* xbee_tty_prefix = "/dev/ttyS";

namespace {

constexpr uint8_t PORT_MAX = 64;
constexpr int64_t BYTE_NS = 1041667;  // one character at 9600 baud, 8N1

// Received bytes not yet taken: rx_buf[rx_head .. rx_head + rx_len).  Room for two of the
// longest frames, so the receiver can look past a false start into the frame behind it.
std::array<uint8_t, 1024> rx_buf{};
std::size_t rx_head = 0;
std::size_t rx_len = 0;

// While the line takes no bytes, every write waits against this one deadline, so a pass that
// writes many frames to a wedged line waits SCI_WRITE_MS in all rather than that much for each.
// Cleared once a write goes out whole (also across a reopening: a wedged adapter stays wedged).
Deadline g_write_end = Deadline::never();
bool g_write_stalled = false;

Deadline write_deadline() {
  if (!g_write_stalled) {
    g_write_end = Deadline(SCI_WRITE_MS);
    g_write_stalled = true;
  }
  return g_write_end;
}

void rx_drop() {
  rx_head = 0;
  rx_len = 0;
}

// A failing line (hung up, no descriptor) reads as a silent one for the whole timeout, so callers
// that poll it keep their pace instead of spinning.
void wait_out(const Deadline& end) {
  port_sleep(end);
}

constexpr short LINE_FAILED = POLLHUP | POLLERR | POLLNVAL;

// Waits for xbeeComFd to become readable before `end`.  The poll events (> 0) when it did, or
// failed (LINE_FAILED among them); 0 when `end` passed (or a stop was asked for); -1 when there
// is no line to wait on, without waiting.
int wait_readable(const Deadline& end) {
  if (xbeeComFd < 0) return -1;
  for (;;) {
    pollfd line{xbeeComFd, POLLIN, 0};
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

uint8_t sci_init(uint8_t port) {
  // COM0 has no device (COMn is ttyS(n-1)); the start-up scan never asks for it.
  if (port == 0 || port > PORT_MAX) {
    fprintf(stderr, "ERR:sci_init port=%d\n", port);
    return 0;
  }
  char name[XBEE_PATH_MAX];
  int n = snprintf(name, sizeof name, "%s%d", xbee_tty_prefix, port - 1);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) {
    fprintf(stderr, "ERR:sci_init port=%d\n", port);
    return 0;
  }
  if (open_serial_port(name) != 0) {
    wait_millisec(100);
    close_serial_port();
    wait_millisec(100);
    fprintf(stderr, "Failed serial COM%d (%s)\n", port, name);
    return 0;
  }
  fprintf(stderr, "Serial port = COM%d (%s)\n", port, name);
  xbee_com_port = port;
  return port;
}

uint8_t sci_init_path(const char* path) {
  if (path == nullptr || !fits(path)) {
    fprintf(stderr, "ERR:sci_init path too long\n");
    return 0;
  }
  // sci_reopen passes xbee_com_path itself: copy before the open can fail and before anything
  // overwrites the buffer.
  char name[XBEE_PATH_MAX];
  std::memcpy(name, path, std::strlen(path) + 1);
  if (open_serial_port(name) != 0) {
    wait_millisec(100);
    close_serial_port();
    wait_millisec(100);
    fprintf(stderr, "Failed serial (%s)\n", name);
    return 0;
  }
  fprintf(stderr, "Serial port = %s\n", name);
  std::memcpy(xbee_com_path.data(), name, std::strlen(name) + 1);
  return 1;
}

uint8_t sci_reopen() {
  if (xbee_com_path[0] != '\0') return sci_init_path(xbee_com_path.data());
  return sci_init(xbee_com_port);
}

int open_serial_port(const char* path) {
  // O_NOCTTY: a program without a controlling terminal must not acquire the adapter, or pulling
  // it would hang the program up.  O_NONBLOCK: neither the open (modem lines) nor a write to a
  // wedged adapter may block; every wait is bounded by poll.
  xbeeComFd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (xbeeComFd < 0) {
    perror(path);
    return -1;
  }
  rx_drop();
  // A regular file or /dev/null would take the frames written to it and answer nothing: only a
  // terminal is a serial line.
  if (tcgetattr(xbeeComFd, &oldtio) != 0) {
    fprintf(stderr, "%s: not a terminal\n", path);
    close(xbeeComFd);
    xbeeComFd = -1;
    return -1;
  }
  termios tio;
  std::memset(&tio, 0, sizeof tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cflag = B9600 | CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  tcflush(xbeeComFd, TCIFLUSH);
  tcsetattr(xbeeComFd, TCSANOW, &tio);
  return 0;
}

int close_serial_port() {
  rx_drop();
  if (xbeeComFd < 0) return -1;
  tcsetattr(xbeeComFd, TCSANOW, &oldtio);
  int r = close(xbeeComFd);
  // The number may be reused by the next open file; a stale write must not land in it.
  xbeeComFd = -1;
  return r;
}

int sci_buffered() {
  return static_cast<int>(rx_len);
}

int sci_peek(std::size_t at, uint8_t timeout) {
  if (at >= rx_buf.size()) return -1;
  if (at < rx_len) return rx_buf[rx_head + at];
  const Deadline end(timeout);
  for (;;) {
    const int ready = wait_readable(end);
    if (ready <= 0) {
      if (ready < 0) wait_out(end);
      return -1;
    }
    if (rx_head + rx_len == rx_buf.size()) {
      std::memmove(rx_buf.data(), rx_buf.data() + rx_head, rx_len);
      rx_head = 0;
    }
    // Everything waiting, in one read.
    const ssize_t n =
        read(xbeeComFd, rx_buf.data() + rx_head + rx_len, rx_buf.size() - rx_head - rx_len);
    if (n > 0) {
      rx_len += static_cast<std::size_t>(n);
      if (at < rx_len) return rx_buf[rx_head + at];
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    wait_out(end);  // readable but nothing to read: hung up
    return -1;
  }
}

void sci_take(std::size_t n) {
  if (n >= rx_len) {
    rx_drop();
    return;
  }
  rx_head += n;
  rx_len -= n;
}

int sci_getc(uint8_t timeout) {
  const int c = sci_peek(0, timeout);
  if (c >= 0) sci_take(1);
  return c;
}

uint8_t sci_wait(uint8_t timeout) {
  if (rx_len > 0) return 1;
  const Deadline end(timeout);
  const int ready = wait_readable(end);
  if (ready == 0) return 0;
  // A failing line (an unplugged adapter reports a hang-up) waits out the timeout too, so it is
  // not polled flat out; the read that follows finds out what it is.
  if (ready < 0 || (ready & LINE_FAILED) != 0) wait_out(end);
  return 1;
}

uint8_t sci_read(uint8_t timeout) {
  int c = sci_getc(timeout);
  return c < 0 ? 0 : static_cast<uint8_t>(c);
}

uint8_t sci_write(const uint8_t* data, uint8_t len, bool secret) {
  std::size_t done = 0;
  // No descriptor is a failure at once: errno holds whatever an earlier call left in it.
  while (done < len && xbeeComFd >= 0) {
    const ssize_t n = write(xbeeComFd, data + done, len - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    // The line takes nothing now: wait for room, but never for ever, and not past a stop.
    const Deadline end = write_deadline();
    if (end.passed() || kbd_stop) break;
    pollfd line{xbeeComFd, POLLOUT, 0};
    const int r = port_wait(&line, 1, end);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (line.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
  }
  if (done == len) g_write_stalled = false;
  if (done == len) return 1;
  if (secret) {
    fprintf(stderr, "sci_write ERR:d[%02zu]\n", done);
  } else {
    fprintf(stderr, "sci_write ERR:d[%02zu]=0x%02x\n", done, data[done]);
  }
  return 0;
}

uint8_t sci_write_check() {
  if (xbeeComFd < 0) return 1;
  const Deadline end = g_write_stalled ? g_write_end : Deadline(SCI_WRITE_MS);
  for (;;) {
    int queued = 0;
    if (ioctl(xbeeComFd, TIOCOUTQ, &queued) != 0 || queued <= 0) return 1;
    if (end.passed() || kbd_stop) return 1;
    // Sleep about as long as the queued characters take to leave, not in small slices.
    port_sleep(Deadline::at_ns(mono_ns() + queued * BYTE_NS + NS_PER_MS).sooner(end));
  }
}

int sci_clear() {
  rx_drop();
  return tcflush(xbeeComFd, TCIOFLUSH);
}
