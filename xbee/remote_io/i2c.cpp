#include "xbee/remote_io/i2c.h"

#include <array>

#include "xbee/xbee.h"

namespace {

using Frame = std::array<uint8_t, XBEE_RX_BUF_SIZE>;

constexpr uint8_t kScl = 1;
constexpr uint8_t kSda = 2;
constexpr uint8_t kLow = 0;
constexpr uint8_t kReleased = 1;

// Byte 22 of a forced sample: DIO8..DIO15, SCL (DIO11) at bit 3, SDA (DIO12) at bit 4.
constexpr std::size_t kLines = 22;
constexpr uint8_t kSclBit = 0x08;
constexpr uint8_t kSdaBit = 0x10;

constexpr int kInitAttempts = 3;
constexpr int kReadyPolls = 4;

bool sync(uint8_t* buf) {
  return xbee_tx_rx("RATAC", buf, 0) != 0;
}
bool sample(uint8_t* buf) {
  return xbee_tx_rx("RATIS", buf, 0) != 0;
}
bool sda_high(const uint8_t* buf) {
  return (buf[kLines] & kSdaBit) != 0;
}

void scl(uint8_t level, uint8_t* buf) {
  _xbee_i2c(kScl, level, buf);
}
void sda(uint8_t level, uint8_t* buf) {
  _xbee_i2c(kSda, level, buf);
}

// Clocks `wanted` bytes in, acknowledging all but the last.  Ends with the last byte's
// not-acknowledge clock; `final_low` then also ends that clock.
uint8_t read_bytes(uint8_t* out, uint8_t wanted, bool final_low, uint8_t* buf) {
  scl(kLow, buf);
  uint8_t got = 0;
  bool failed = false;
  while (!failed && got < wanted) {
    uint8_t b = 0;
    for (int bit = 7; bit >= 0; --bit) {
      scl(kReleased, buf);
      if (!sample(buf)) {
        failed = true;
        break;
      }
      if (sda_high(buf)) b = static_cast<uint8_t>(b | (1u << bit));
      scl(kLow, buf);
    }
    if (failed) break;
    out[got++] = b;
    if (got == wanted) break;
    sda(kLow, buf);
    scl(kReleased, buf);
    scl(kLow, buf);
    sda(kReleased, buf);
  }
  scl(kReleased, buf);
  if (final_low) scl(kLow, buf);
  sync(buf);
  return got;
}

}  // namespace

uint8_t _xbee_i2c(uint8_t line, uint8_t level,
                  uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  if (line != kScl && line != kSda) return 0;
  // Released is a digital input, so the pull-ups or a device decide the level; never driven high.
  buf[0] = level == kLow ? 4 : 3;
  return xbee_at_tx(line == kScl ? "SATP1" : "SATP2", buf, 1);
}

uint8_t _xbee_i2c_start(uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  bool ok = _xbee_i2c(kScl, kReleased, buf) != 0;
  ok = sync(buf) && ok;
  ok = _xbee_i2c(kSda, kReleased, buf) != 0 && ok;  // a stop, if SDA was left low
  ok = _xbee_i2c(kSda, kLow, buf) != 0 && ok;
  ok = _xbee_i2c(kScl, kLow, buf) != 0 && ok;
  if (!ok) {
    xbee_log(5, "ERROR:Failed I2C TX Output", 0);
    return 0;
  }
  return 1;
}

uint8_t _xbee_i2c_tx(uint8_t byte, uint8_t* buf) {  // NOLINT(bugprone-reserved-identifier)
  for (int bit = 7; bit >= 0; --bit) {
    sda((byte >> bit) & 1 ? kReleased : kLow, buf);
    scl(kReleased, buf);
    scl(kLow, buf);
  }
  scl(kReleased, buf);
  sda(kReleased, buf);
  if (!sample(buf)) {
    // The buffer holds no sample, so there is no acknowledge bit to judge.
    xbee_log(5, "ERROR:I2C no RAT RESP", 0);
    return 0;
  }
  if (sda_high(buf)) {
    xbee_log(5, "ERROR:I2C no ACK", buf[kLines]);
    return 0;
  }
  return 1;
}

uint8_t xbee_i2c_init(const uint8_t* address) {
  Frame f{};
  int left = kInitAttempts;
  while (left > 0) {
    xbee_address(address);
    scl(kReleased, f.data());
    sda(kReleased, f.data());
    if (sample(f.data()) && (f[kLines] & (kSclBit | kSdaBit)) == (kSclBit | kSdaBit)) break;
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
  sda(kLow, f.data());
  scl(kLow, f.data());
  for (uint8_t i = 0; i < len; ++i) {
    _xbee_i2c_tx(data[i], f.data());  // a missing acknowledge is logged, the write goes on
    sda(kLow, f.data());
    scl(kLow, f.data());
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
    scl(kLow, frame);
    return read_bytes(buf, count, false, frame);
  }

  // Measurement mode: the transmission start of sensors that take a command byte.
  scl(kLow, frame);
  scl(kReleased, frame);
  sda(kLow, frame);
  scl(kLow, frame);
  scl(kReleased, frame);
  sda(kReleased, frame);
  scl(kLow, frame);
  sda(kLow, frame);
  sync(frame);
  if (!_xbee_i2c_tx(static_cast<uint8_t>(device * 2 + 1), frame)) return 0;
  scl(kLow, frame);
  for (int poll = 0; poll < kReadyPolls; ++poll) {
    // The sensor pulls SDA low once its result is ready.
    if (sample(frame) && !sda_high(frame)) return read_bytes(buf, 2, true, frame);
  }
  xbee_log(5, "ERROR:I2C SDA Holded", frame[kLines]);
  return 0;
}
