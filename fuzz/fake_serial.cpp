// The fuzz targets' line and clock as the default link's port operations.
#include "fuzz/fake_serial.h"

#include <array>
#include <cstring>
#include <initializer_list>

#include "xbee/xbee.h"

namespace {

const uint8_t* line = nullptr;
std::size_t line_end = 0;  // decisions are taken from here downwards
std::size_t line_pos = 0;
// Milliseconds; moves on with every read, wait and look at the clock so that loops that wait
// for a time to pass always end.
uint32_t now_ms = 0;

bool answering = false;
std::array<uint8_t, 4096> pending{};
std::size_t pending_pos = 0;
std::size_t pending_len = 0;

// Queues one frame with the given data (type first), adding start, length and checksum.  A
// frame that does not fit is not sent, as a module that is busy would not send it.
void queue_frame(const uint8_t* data, std::size_t n) {
  if (pending_len + n + 4 > pending.size()) return;
  uint8_t sum = 0;
  pending[pending_len++] = 0x7E;
  pending[pending_len++] = static_cast<uint8_t>(n >> 8);
  pending[pending_len++] = static_cast<uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    pending[pending_len++] = data[i];
    sum = static_cast<uint8_t>(sum + data[i]);
  }
  pending[pending_len++] = static_cast<uint8_t>(0xFF - sum);
}

constexpr int NATURAL = 0x1F;

uint8_t take_or(uint8_t otherwise) {
  const int b = fake_serial_take();
  return b < 0 ? otherwise : static_cast<uint8_t>(b);
}

// The data a sound module or tap gives: its role, address and network state, an I/O sample, a
// supply voltage, and a Read Attributes Response to a tap request with a value from the input.
std::size_t natural(const uint8_t* frame, uint8_t type, std::array<uint8_t, 64>& out,
                    std::size_t n) {
  auto put = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) out[n++] = b;
  };
  if (type == 0x08) {
    const char a = static_cast<char>(frame[5]);
    const char b = static_cast<char>(frame[6]);
    if (a == 'V' && b == 'R') put({0x21, 0xA7});
    if (a == 'S' && b == 'H') put({0x00, 0x13, 0xA2, 0x00});
    if (a == 'S' && b == 'L') put({0x40, 0xB1, 0x00, 0x01});
    if (a == 'A' && b == 'I') put({0x00});
    if (a == 'N' && b == 'C') put({0x05});
    if (a == 'E' && b == 'E') put({0x00});
    if (a == 'O' && b == 'P') put({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x12, 0x34});
    return n;
  }
  if (type == 0x17) {
    const char a = static_cast<char>(frame[16]);
    const char b = static_cast<char>(frame[17]);
    if (a == 'I' && b == 'S')
      put({0x01, 0x18, 0x0E, 0x0E, take_or(0x18), take_or(0x0E), 0x01, 0x23, 0x02, 0x34, 0x03,
           0x45});
    if (a == '%' && b == 'V') put({0x0B, 0xB8});
    if (a == 'D' && b == 'D') put({0x00, 0x03, 0x00, take_or(0x00)});
    if (a == 'V' && b == 'R') put({0x23, 0xA7});
    if (a == 'N' && b == 'C') put({0x03});
    return n;
  }
  // 0x11: a Read Attributes request 00 seq 00 attribute(2, LSB first) gets its response.
  if (frame[2] < 25) return n;
  const uint8_t seq = frame[24];
  const uint8_t lo = frame[26];
  const uint8_t hi = frame[27];
  const uint8_t kind = lo == 0x01 ? 0x25 : lo == 0x02 ? 0x23 : 0x39;
  put({0x18, seq, 0x01, lo, hi, 0x00, kind});
  for (int k = 0; k < (kind == 0x25 ? 6 : 4); ++k)
    out[n++] = take_or(static_cast<uint8_t>(k == 3 ? 0x42 : 0x10));
  return n;
}

void answer(const uint8_t* frame, uint8_t size) {
  if (size < 5 || frame[0] != 0x7E) return;
  const std::size_t length = static_cast<std::size_t>(frame[1]) << 8 | frame[2];
  if (length + 4 != size) return;
  const uint8_t type = frame[3];
  uint8_t id = frame[4];
  const bool local = type == 0x08 && length >= 4;
  const bool remote = type == 0x17 && length >= 15;
  const bool explicit_tx = type == 0x11 && length >= 20;
  if (!explicit_tx && (id == 0 || (!local && !remote))) return;

  // A used-up input answers as a sound module would, so every run gets past the start-up.
  int c = fake_serial_take();
  if (c < 0) c = NATURAL;
  if ((c & 0x80) != 0) return;
  if (c & 0x20) id = static_cast<uint8_t>(id - 1);
  std::array<uint8_t, 64> out{};
  std::size_t n = 0;
  if (local) {
    out[n++] = 0x88;
    out[n++] = id;
    out[n++] = frame[5];
    out[n++] = frame[6];
  } else if (remote) {
    out[n++] = 0x97;
    out[n++] = id;
    for (int i = 0; i < 10; ++i) out[n++] = frame[5 + i];  // the responder's addresses
    out[n++] = frame[16];
    out[n++] = frame[17];
  } else {
    if (c & 0x40) {
      const std::array<uint8_t, 7> status = {0x8B, id, frame[13], frame[14], 0x00, 0x00, 0x00};
      queue_frame(status.data(), status.size());
    }
    out[n++] = 0x91;
    for (int i = 0; i < 8; ++i) out[n++] = frame[5 + i];
    out[n++] = 0xFF;
    out[n++] = 0xFE;
    out[n++] = frame[16];  // endpoints swapped
    out[n++] = frame[15];
    for (int i = 0; i < 4; ++i) out[n++] = frame[17 + i];  // cluster, profile
    out[n++] = 0x01;                                       // receive options: acknowledged
  }
  if (!explicit_tx) {
    int status = 0;
    if (c & 0x40) status = fake_serial_take();
    out[n++] = static_cast<uint8_t>(status < 0 ? 0 : status);
  }
  if ((c & 0x1F) == NATURAL) {
    n = natural(frame, type, out, n);
    queue_frame(out.data(), n);
    return;
  }
  for (int k = 0; k < (c & 0x1F); ++k) {
    const int b = fake_serial_take();
    if (b < 0) break;
    out[n++] = static_cast<uint8_t>(b);
  }
  queue_frame(out.data(), n);
}

}  // namespace

void fake_serial_feed(const uint8_t* data, std::size_t size) {
  xbee_default_link.port = fake_serial_ops();
  // No device node of the line is ever there.
  xbee_tty_prefix = "/dev/null/ttyS";
  line = data;
  line_end = size;
  line_pos = 0;
  now_ms = 0;
  answering = false;
  pending_pos = pending_len = 0;
}

std::size_t fake_serial_left() {
  return line_end - line_pos;
}

std::size_t fake_serial_pending() {
  return pending_len - pending_pos;
}

int fake_serial_take() {
  if (line_end <= line_pos) return -1;
  return line[--line_end];
}

void fake_serial_answer(bool on) {
  answering = on;
}

void fake_serial_advance(uint32_t ms) {
  now_ms += ms;
}

uint32_t fake_serial_now() {
  return now_ms;
}

namespace {

bool is_open = false;
uint8_t com_open = 0;
std::array<char, XBEE_PATH_MAX> path{};

// The stand-in's answers come first on the line, then what is left of the input's front part.
int on_peek(void*, std::size_t at, uint8_t timeout) {
  const std::size_t answers = fake_serial_pending();
  if (at < answers) {
    now_ms += 1;
    return pending[pending_pos + at];
  }
  at -= answers;
  if (at < line_end - line_pos) {
    now_ms += 1;
    return line[line_pos + at];
  }
  now_ms += static_cast<uint32_t>(timeout) + 1;
  return -1;
}

void on_take(void*, std::size_t n) {
  const std::size_t answers = fake_serial_pending();
  const std::size_t from_answers = n < answers ? n : answers;
  pending_pos += from_answers;
  if (pending_pos == pending_len) pending_pos = pending_len = 0;
  n -= from_answers;
  line_pos += n < line_end - line_pos ? n : line_end - line_pos;
}

uint8_t on_write(void*, const uint8_t* data, uint8_t size, bool) {
  if (answering) answer(data, size);
  return 1;
}
uint8_t on_drained(void*) {
  return 1;
}
uint8_t on_reopen(void*) {
  is_open = true;
  return 1;
}
int on_close(void*) {
  is_open = false;
  return 0;
}
// Input the module sent and nobody read yet is discarded; the rest of the line comes later.
int on_clear(void*) {
  pending_pos = pending_len = 0;
  return 0;
}
// Every look at the clock moves it on, so that loops that wait for a time to pass always end.
int32_t on_wait(void*, int32_t ms) {
  now_ms += static_cast<uint32_t>(ms < 0 ? 0 : ms) + 1;
  return static_cast<int32_t>(now_ms);
}
int32_t on_now(void*) {
  return static_cast<int32_t>(++now_ms);
}
bool on_wait_stop(void* c, int32_t ms) {
  on_wait(c, ms);
  return false;
}
bool on_stopping(void*) {
  return false;
}
uint8_t on_seconds(void*) {
  return static_cast<uint8_t>(now_ms / 1000);
}
uint8_t on_open(void*, uint8_t com) {
  if (com > 64) return 0;
  is_open = true;
  if (com == 0) return 1;
  com_open = com;
  return com;
}
bool on_set_path(void*, const char* p) {
  const std::size_t len = p != nullptr ? std::strlen(p) : 0;
  if (len >= path.size()) return false;
  if (len > 0) std::memcpy(path.data(), p, len);
  path[len] = '\0';
  return true;
}
XbeeLineState on_state(void*) {
  return {is_open ? 3 : -1, static_cast<int>(fake_serial_pending() + (line_end - line_pos)),
          com_open, path.data()};
}

}  // namespace

XbeePortOps fake_serial_ops() {
  return {nullptr,    on_peek,  on_take,     on_write, on_drained,   on_reopen,
          on_close,   on_clear, on_wait,     on_now,   on_wait_stop, on_stopping,
          on_seconds, on_open,  on_set_path, on_state};
}
