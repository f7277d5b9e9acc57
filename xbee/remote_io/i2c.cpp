#include "xbee/remote_io/i2c.h"

#include <array>

#include "xbee/frame_layout.h"
#include "xbee/link/frame_rx.h"
#include "xbee/link/frame_tx.h"
#include "xbee/link/link.h"
#include "xbee/link/transaction.h"
#include "xbee/module/at_command.h"
#include "xbee/module/settings.h"
#include "xbee/port/bytes.h"
#include "xbee/port/lcd.h"
#include "xbee/receive/dispatch.h"
#include "xbee/remote_io/gpio.h"

namespace {

using Frame = std::array<uint8_t, XBEE_RX_BUF_SIZE>;

constexpr uint8_t SCL = 1;
constexpr uint8_t SDA = 2;
constexpr uint8_t LOW = 0;
constexpr uint8_t RELEASED = 1;

// Byte 22 of a forced sample: DIO8..DIO15, SCL (DIO11) at bit 3, SDA (DIO12) at bit 4.
constexpr std::size_t LINES = 22;
constexpr uint8_t SCL_BIT = 0x08;
constexpr uint8_t SDA_BIT = 0x10;

constexpr int INIT_ATTEMPTS = 3;
constexpr int READY_POLLS = 4;

bool sync(XbeeLink& link, uint8_t* buf) {
  return xbee_tx_rx(link, "RATAC", buf, 0) != 0;
}
bool sample(XbeeLink& link, uint8_t* buf) {
  return xbee_tx_rx(link, "RATIS", buf, 0) != 0;
}
bool sda_high(const uint8_t* buf) {
  return (buf[LINES] & SDA_BIT) != 0;
}

void scl(XbeeLink& link, uint8_t level, uint8_t* buf) {
  _xbee_i2c(link, SCL, level, buf);
}
void sda(XbeeLink& link, uint8_t level, uint8_t* buf) {
  _xbee_i2c(link, SDA, level, buf);
}

// Clocks `wanted` bytes in, acknowledging all but the last.  Ends with the last byte's
// not-acknowledge clock; `final_low` then also ends that clock.
uint8_t read_bytes(XbeeLink& link, uint8_t* out, uint8_t wanted, bool final_low, uint8_t* buf) {
  scl(link, LOW, buf);
  uint8_t got = 0;
  bool failed = false;
  while (!failed && got < wanted) {
    uint8_t b = 0;
    for (int bit = 7; bit >= 0; --bit) {
      scl(link, RELEASED, buf);
      if (!sample(link, buf)) {
        failed = true;
        break;
      }
      if (sda_high(buf)) b = static_cast<uint8_t>(b | (1u << bit));
      scl(link, LOW, buf);
    }
    if (failed) break;
    out[got++] = b;
    if (got == wanted) break;
    sda(link, LOW, buf);
    scl(link, RELEASED, buf);
    scl(link, LOW, buf);
    sda(link, RELEASED, buf);
  }
  scl(link, RELEASED, buf);
  if (final_low) scl(link, LOW, buf);
  sync(link, buf);
  return got;
}

}  // namespace

uint8_t _xbee_i2c(XbeeLink& link, uint8_t line, uint8_t level,
                  uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  if (line != SCL && line != SDA) return 0;
  // Released is a digital input, so the pull-ups or a device decide the level; never driven high.
  buf[0] = level == LOW ? 4 : 3;
  return xbee_at_tx(link, line == SCL ? "SATP1" : "SATP2", buf, 1);
}

uint8_t _xbee_i2c_start(XbeeLink& link, uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  bool ok = _xbee_i2c(link, SCL, RELEASED, buf) != 0;
  ok = sync(link, buf) && ok;
  ok = _xbee_i2c(link, SDA, RELEASED, buf) != 0 && ok;  // a stop, if SDA was left low
  ok = _xbee_i2c(link, SDA, LOW, buf) != 0 && ok;
  ok = _xbee_i2c(link, SCL, LOW, buf) != 0 && ok;
  if (!ok) {
    xbee_log(link, 5, "ERROR:Failed I2C TX Output", 0);
    return 0;
  }
  return 1;
}

uint8_t _xbee_i2c_tx(XbeeLink& link, uint8_t byte,
                     uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  for (int bit = 7; bit >= 0; --bit) {
    sda(link, (byte >> bit) & 1 ? RELEASED : LOW, buf);
    scl(link, RELEASED, buf);
    scl(link, LOW, buf);
  }
  scl(link, RELEASED, buf);
  sda(link, RELEASED, buf);
  if (!sample(link, buf)) {
    // The buffer holds no sample, so there is no acknowledge bit to judge.
    xbee_log(link, 5, "ERROR:I2C no RAT RESP", 0);
    return 0;
  }
  if (sda_high(buf)) {
    xbee_log(link, 5, "ERROR:I2C no ACK", buf[LINES]);
    return 0;
  }
  return 1;
}

uint8_t xbee_i2c_init(XbeeLink& link, const uint8_t* address) {
  Frame f{};
  int left = INIT_ATTEMPTS;
  while (left > 0) {
    xbee_address(link, address);
    scl(link, RELEASED, f.data());
    sda(link, RELEASED, f.data());
    if (sample(link, f.data()) && (f[LINES] & (SCL_BIT | SDA_BIT)) == (SCL_BIT | SDA_BIT)) break;
    --left;
  }
  xbee_link_wait(link, 200);
  return static_cast<uint8_t>(left);
}

uint8_t xbee_i2c_write(XbeeLink& link, const uint8_t* address, uint8_t device, const uint8_t* data,
                       uint8_t len) {
  xbee_address(link, address);
  if (len == 0 || data == nullptr) return 0;
  Frame f{};
  _xbee_i2c_start(link, f.data());
  if (!_xbee_i2c_tx(link, static_cast<uint8_t>(device & 0xFE), f.data())) return 0;
  sda(link, LOW, f.data());
  scl(link, LOW, f.data());
  for (uint8_t i = 0; i < len; ++i) {
    _xbee_i2c_tx(link, data[i], f.data());  // a missing acknowledge is logged, the write goes on
    sda(link, LOW, f.data());
    scl(link, LOW, f.data());
  }
  // No stop: the next start condition begins with one.
  return len;
}

uint8_t xbee_i2c_read(XbeeLink& link, const uint8_t* address, uint8_t device, uint8_t* buf,
                      uint8_t count) {
  xbee_address(link, address);
  if (buf == nullptr) return 0;
  Frame f{};
  uint8_t* frame = f.data();
  if (count > 0) {
    _xbee_i2c_start(link, frame);
    if (!_xbee_i2c_tx(link, static_cast<uint8_t>(device | 0x01), frame)) return 0;
    scl(link, LOW, frame);
    return read_bytes(link, buf, count, false, frame);
  }

  // Measurement mode: the transmission start of sensors that take a command byte.
  scl(link, LOW, frame);
  scl(link, RELEASED, frame);
  sda(link, LOW, frame);
  scl(link, LOW, frame);
  scl(link, RELEASED, frame);
  sda(link, RELEASED, frame);
  scl(link, LOW, frame);
  sda(link, LOW, frame);
  sync(link, frame);
  if (!_xbee_i2c_tx(link, static_cast<uint8_t>(device * 2 + 1), frame)) return 0;
  scl(link, LOW, frame);
  for (int poll = 0; poll < READY_POLLS; ++poll) {
    // The sensor pulls SDA low once its result is ready.
    if (sample(link, frame) && !sda_high(frame)) return read_bytes(link, buf, 2, true, frame);
  }
  xbee_log(link, 5, "ERROR:I2C SDA Holded", frame[LINES]);
  return 0;
}

// The default link under the fixed names.

uint8_t _xbee_i2c(uint8_t line, uint8_t level,
                  uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  return _xbee_i2c(xbee_default_link, line, level, buf);
}

uint8_t _xbee_i2c_start(uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  return _xbee_i2c_start(xbee_default_link, buf);
}

uint8_t _xbee_i2c_tx(uint8_t byte, uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  return _xbee_i2c_tx(xbee_default_link, byte, buf);
}

uint8_t xbee_i2c_init(const uint8_t* address) {
  return xbee_i2c_init(xbee_default_link, address);
}

uint8_t xbee_i2c_write(const uint8_t* address, uint8_t device, const uint8_t* data, uint8_t len) {
  return xbee_i2c_write(xbee_default_link, address, device, data, len);
}

uint8_t xbee_i2c_read(const uint8_t* address, uint8_t device, uint8_t* buf, uint8_t count) {
  return xbee_i2c_read(xbee_default_link, address, device, buf, count);
}
