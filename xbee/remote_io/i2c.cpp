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
#include "xbee/port/clock.h"
#include "xbee/port/keyboard.h"
#include "xbee/port/lcd.h"
#include "xbee/port/serial.h"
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

bool sync(uint8_t* buf) {
  return xbee_tx_rx("RATAC", buf, 0) != 0;
}
bool sample(uint8_t* buf) {
  return xbee_tx_rx("RATIS", buf, 0) != 0;
}
bool sda_high(const uint8_t* buf) {
  return (buf[LINES] & SDA_BIT) != 0;
}

void scl(uint8_t level, uint8_t* buf) {
  _xbee_i2c(SCL, level, buf);
}
void sda(uint8_t level, uint8_t* buf) {
  _xbee_i2c(SDA, level, buf);
}

// Clocks `wanted` bytes in, acknowledging all but the last.  Ends with the last byte's
// not-acknowledge clock; `final_low` then also ends that clock.
uint8_t read_bytes(uint8_t* out, uint8_t wanted, bool final_low, uint8_t* buf) {
  scl(LOW, buf);
  uint8_t got = 0;
  bool failed = false;
  while (!failed && got < wanted) {
    uint8_t b = 0;
    for (int bit = 7; bit >= 0; --bit) {
      scl(RELEASED, buf);
      if (!sample(buf)) {
        failed = true;
        break;
      }
      if (sda_high(buf)) b = static_cast<uint8_t>(b | (1u << bit));
      scl(LOW, buf);
    }
    if (failed) break;
    out[got++] = b;
    if (got == wanted) break;
    sda(LOW, buf);
    scl(RELEASED, buf);
    scl(LOW, buf);
    sda(RELEASED, buf);
  }
  scl(RELEASED, buf);
  if (final_low) scl(LOW, buf);
  sync(buf);
  return got;
}

}  // namespace

uint8_t _xbee_i2c(uint8_t line, uint8_t level,
                  uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  if (line != SCL && line != SDA) return 0;
  // Released is a digital input, so the pull-ups or a device decide the level; never driven high.
  buf[0] = level == LOW ? 4 : 3;
  return xbee_at_tx(line == SCL ? "SATP1" : "SATP2", buf, 1);
}

uint8_t _xbee_i2c_start(uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  bool ok = _xbee_i2c(SCL, RELEASED, buf) != 0;
  ok = sync(buf) && ok;
  ok = _xbee_i2c(SDA, RELEASED, buf) != 0 && ok;  // a stop, if SDA was left low
  ok = _xbee_i2c(SDA, LOW, buf) != 0 && ok;
  ok = _xbee_i2c(SCL, LOW, buf) != 0 && ok;
  if (!ok) {
    xbee_log(5, "ERROR:Failed I2C TX Output", 0);
    return 0;
  }
  return 1;
}

uint8_t _xbee_i2c_tx(uint8_t byte, uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  for (int bit = 7; bit >= 0; --bit) {
    sda((byte >> bit) & 1 ? RELEASED : LOW, buf);
    scl(RELEASED, buf);
    scl(LOW, buf);
  }
  scl(RELEASED, buf);
  sda(RELEASED, buf);
  if (!sample(buf)) {
    // The buffer holds no sample, so there is no acknowledge bit to judge.
    xbee_log(5, "ERROR:I2C no RAT RESP", 0);
    return 0;
  }
  if (sda_high(buf)) {
    xbee_log(5, "ERROR:I2C no ACK", buf[LINES]);
    return 0;
  }
  return 1;
}

uint8_t xbee_i2c_init(const uint8_t* address) {
  Frame f{};
  int left = INIT_ATTEMPTS;
  while (left > 0) {
    xbee_address(address);
    scl(RELEASED, f.data());
    sda(RELEASED, f.data());
    if (sample(f.data()) && (f[LINES] & (SCL_BIT | SDA_BIT)) == (SCL_BIT | SDA_BIT)) break;
    --left;
  }
  wait_millisec(200);
  return static_cast<uint8_t>(left);
}

uint8_t xbee_i2c_write(const uint8_t* address, uint8_t device, const uint8_t* data, uint8_t len) {
  xbee_address(address);
  if (len == 0 || data == nullptr) return 0;
  Frame f{};
  _xbee_i2c_start(f.data());
  if (!_xbee_i2c_tx(static_cast<uint8_t>(device & 0xFE), f.data())) return 0;
  sda(LOW, f.data());
  scl(LOW, f.data());
  for (uint8_t i = 0; i < len; ++i) {
    _xbee_i2c_tx(data[i], f.data());  // a missing acknowledge is logged, the write goes on
    sda(LOW, f.data());
    scl(LOW, f.data());
  }
  // No stop: the next start condition begins with one.
  return len;
}

uint8_t xbee_i2c_read(const uint8_t* address, uint8_t device, uint8_t* buf, uint8_t count) {
  xbee_address(address);
  if (buf == nullptr) return 0;
  Frame f{};
  uint8_t* frame = f.data();
  if (count > 0) {
    _xbee_i2c_start(frame);
    if (!_xbee_i2c_tx(static_cast<uint8_t>(device | 0x01), frame)) return 0;
    scl(LOW, frame);
    return read_bytes(buf, count, false, frame);
  }

  // Measurement mode: the transmission start of sensors that take a command byte.
  scl(LOW, frame);
  scl(RELEASED, frame);
  sda(LOW, frame);
  scl(LOW, frame);
  scl(RELEASED, frame);
  sda(RELEASED, frame);
  scl(LOW, frame);
  sda(LOW, frame);
  sync(frame);
  if (!_xbee_i2c_tx(static_cast<uint8_t>(device * 2 + 1), frame)) return 0;
  scl(LOW, frame);
  for (int poll = 0; poll < READY_POLLS; ++poll) {
    // The sensor pulls SDA low once its result is ready.
    if (sample(frame) && !sda_high(frame)) return read_bytes(buf, 2, true, frame);
  }
  xbee_log(5, "ERROR:I2C SDA Holded", frame[LINES]);
  return 0;
}
