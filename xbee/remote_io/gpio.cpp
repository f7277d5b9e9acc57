#include "xbee/remote_io/gpio.h"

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

namespace {

using Frame = std::array<uint8_t, XBEE_RX_BUF_SIZE>;

// Positions in a remote command response to "IS": the value starts with the count of sample
// sets, then the masks and the digital sample.
constexpr std::size_t MASK_HIGH = XBEE_POS_REMOTE_VALUE + 1;  // DIO8..DIO15
constexpr std::size_t MASK_LOW = MASK_HIGH + 1;               // DIO0..DIO7
constexpr std::size_t ANALOG_MASK = MASK_LOW + 1;
constexpr std::size_t SAMPLE_HIGH = ANALOG_MASK + 1;
constexpr std::size_t SAMPLE_LOW = SAMPLE_HIGH + 1;

// The pin's command in the form `form` ("RAT" or "SAT"): D0..D7 for ports 0..7, P0..P2 for
// 10..12.  False for any other port.
bool pin_command(const char* form, uint8_t port, std::array<char, 6>& text) {
  char letter = 0;
  char digit = 0;
  if (port <= 7) {
    letter = 'D';
    digit = static_cast<char>('0' + port);
  } else if (port >= 10 && port <= 12) {
    letter = 'P';
    digit = static_cast<char>('0' + port - 10);
  } else {
    return false;
  }
  text = {form[0], form[1], form[2], letter, digit, '\0'};
  return true;
}

// The configuration command of `port` for pin function `type`, where that pair is allowed.
// Port 255 names DIO0 for the analogue and digital functions.
bool config_command(uint8_t port, uint8_t type, std::array<char, 6>& text) {
  const bool dio1_5 = port >= 1 && port <= 5;
  const bool p0_2 = port >= 10 && port <= 12;
  bool ok = false;
  switch (type) {
    case 0:
      ok = dio1_5 || p0_2;
      break;
    case 1:
      ok = port == 0 || port == 5 || port == 10;
      break;
    case 2:
      ok = (port >= 1 && port <= 4) || port == 255;
      break;
    case 3:
    case 4:
    case 5:
      ok = dio1_5 || p0_2 || port == 255;
      break;
    default:
      break;
  }
  return ok && pin_command("RAT", port == 255 ? 0 : port, text);
}

bool query(XbeeLink& link, const char* text, Frame& f, uint8_t n = 0) {
  return xbee_tx_rx(link, text, f.data(), n) != 0;
}

bool set_pin(XbeeLink& link, const char* text, uint8_t function, Frame& f) {
  f[0] = function;
  return query(link, text, f, 1);
}

// True when the `count` bytes from `pos` lie within the answer's data, before its checksum.
bool within(const Frame& f, std::size_t pos, std::size_t count) {
  const std::size_t length = static_cast<std::size_t>(f[1]) << 8 | f[2];
  return pos + count <= 3 + length;
}

uint8_t sent_id(XbeeLink& link, uint8_t sent) {
  return sent != 0 ? link.packet_id : 0;
}

// Sends the remote command without waiting for its answer; the frame id, 0 when not sent.
uint8_t send_only(XbeeLink& link, const uint8_t* address, const char* text, const char* done) {
  Frame f{};
  xbee_address(link, address);
  const uint8_t id = sent_id(link, xbee_at_tx(link, text, f.data(), 0));
  xbee_log(link, 1, done, id);
  return id;
}

}  // namespace

int xbee_batt(XbeeLink& link, const uint8_t* address) {
  Frame f{};
  xbee_address(link, address);
  int mv = -1;
  if (query(link, "RAT%V", f))
    mv = xbee_batt_acum(f[XBEE_POS_REMOTE_VALUE], f[XBEE_POS_REMOTE_VALUE + 1]);
  xbee_log(link, 1, "done:xbee_batt", static_cast<uint32_t>(mv / 100));
  return mv;
}

uint8_t xbee_batt_force(XbeeLink& link, const uint8_t* address) {
  return send_only(link, address, "RAT%V", "done:xbee_batt_force");
}

int xbee_gpio_config(XbeeLink& link, const uint8_t* address, uint8_t port, uint8_t type) {
  xbee_address(link, address);
  std::array<char, 6> text{};
  if (!config_command(port, type, text)) return -1;
  const int device = xbee_ratd_myaddress(link, address);
  if (device == -1) return -1;
  Frame f{};
  set_pin(link, text.data(), type, f);
  xbee_log(link, 1, "done:xbee_gpio_config", static_cast<uint32_t>(device));
  return device;
}

int xbee_gpio_init(XbeeLink& link, const uint8_t* address) {
  xbee_address(link, address);
  const int device = xbee_ratd_myaddress(link, address);
  if (device == -1) {
    xbee_log(link, 1, "done:gpio init", 0xFF);
    return -1;
  }
  Frame f{};
  set_pin(link, "RATD0", 1, f);
  switch (device) {
    case 0x00:
      set_pin(link, "RATD1", 3, f);
      set_pin(link, "RATD2", 3, f);
      set_pin(link, "RATD3", 3, f);
      set_pin(link, "RATD4", 5, f);
      set_pin(link, "RATP1", 5, f);
      set_pin(link, "RATP2", 5, f);
      f[0] = 0x00;
      f[1] = 0x0E;  // change detection on DIO1..DIO3
      query(link, "RATIC", f, 2);
      break;
    case 0x08:
      set_pin(link, "RATD1", 2, f);
      set_pin(link, "RATD2", 2, f);
      break;
    case 0x0F:
      set_pin(link, "RATD3", 2, f);
      set_pin(link, "RATD4", 4, f);
      set_pin(link, "RATD1", 2, f);
      set_pin(link, "RATD2", 2, f);
      break;
    default:
      xbee_log(link, 4, "ERR:gpio_init DD", static_cast<uint32_t>(device));
      break;
  }
  xbee_log(link, 1, "done:gpio init", static_cast<uint32_t>(device));
  return device;
}

uint8_t xbee_gpo(XbeeLink& link, const uint8_t* address, uint8_t port, uint8_t value) {
  xbee_address(link, address);
  std::array<char, 6> text{};
  if (!pin_command("SAT", port, text)) return 0;
  std::array<uint8_t, 1> level{static_cast<uint8_t>(value != 0 ? 5 : 4)};
  const uint8_t id = sent_id(link, xbee_at_tx(link, text.data(), level.data(), 1));
  xbee_log(link, 1, "done:xbee_gpo", id);
  return id;
}

int xbee_gpi(XbeeLink& link, const uint8_t* address, uint8_t port) {
  Frame f{};
  xbee_address(link, address);
  int result = -1;
  if (!query(link, "RATIS", f)) {
    // no answer: -1
  } else if (port == 255) {
    result = f[MASK_LOW] & f[SAMPLE_LOW];
  } else if ((port >= 1 && port <= 4) || port == 11 || port == 12) {
    const bool low_pin = port <= 4;
    const std::size_t mask = low_pin ? MASK_LOW : MASK_HIGH;
    const std::size_t sample = low_pin ? SAMPLE_LOW : SAMPLE_HIGH;
    const unsigned bit = low_pin ? port : port - 8u;
    bool ok = true;
    if (((f[mask] >> bit) & 1) == 0) {
      std::array<char, 6> text{};
      pin_command("RAT", port, text);
      set_pin(link, text.data(), 3, f);
      xbee_link_wait(link, 200);
      ok = query(link, "RATIS", f);
    }
    // A pin that is still no digital channel has no level in the answer: its bytes would be
    // another channel's.
    if (ok && f[XBEE_POS_TYPE] == XBEE_FRAME_REMOTE_AT_RESPONSE && ((f[mask] >> bit) & 1) != 0 &&
        within(f, sample, 1))
      result = (f[sample] >> bit) & 1;
  }
  xbee_log(link, 1, "done:xbee_gpi", static_cast<uint32_t>(result));
  return result;
}

unsigned xbee_adc(XbeeLink& link, const uint8_t* address, uint8_t port) {
  constexpr unsigned FAILED = 0xFFFF;
  Frame f{};
  xbee_address(link, address);
  if (!query(link, "RATIS", f) || f[XBEE_POS_TYPE] != XBEE_FRAME_REMOTE_AT_RESPONSE || port < 1 ||
      port > 3)
    return FAILED;
  if (((f[ANALOG_MASK] >> port) & 1) == 0) {
    std::array<char, 6> text{};
    pin_command("RAT", port, text);
    set_pin(link, text.data(), 2, f);
    xbee_link_wait(link, 1000);
    if (!query(link, "RATIS", f)) return FAILED;
  }
  unsigned result = FAILED;
  const uint8_t mask = f[ANALOG_MASK];
  const std::size_t number = 1 + xbee_adc_count(static_cast<uint8_t>(mask & ((1u << port) - 1)));
  // Without a digital sample the analogue samples start two bytes earlier.
  const bool digital = f[MASK_HIGH] != 0 || f[MASK_LOW] != 0;
  const std::size_t pos = (digital ? 22 : 20) + 2 * number;
  if (f[XBEE_POS_TYPE] == XBEE_FRAME_REMOTE_AT_RESPONSE && ((mask >> port) & 1) != 0 &&
      within(f, pos, 2))
    result = static_cast<unsigned>(f[pos]) << 8 | f[pos + 1];
  xbee_log(link, 1, "done:xbee_adc", result);
  return result;
}

uint8_t xbee_force(XbeeLink& link, const uint8_t* address) {
  return send_only(link, address, "RATIS", "done:xbee_force");
}

float xbee_sensor_result(XbeeLink& link, const RxResult* result, uint8_t type) {
  if (result == nullptr) return -1.0f;
  // Readings as unsigned 32-bit values, worked in extended precision with single-precision
  // constants, rounded to single precision at the end.
  const auto reading = [&](std::size_t i) {
    return static_cast<long double>(static_cast<uint32_t>(result->analog[i]));
  };
  long double v = -1.0L;
  switch (type) {
    case 0:
      v = reading(1) * 1.173f;
      break;
    case 1:
      v = reading(2) * 0.1173f - 50;
      break;
    case 2:
      v = (reading(3) * 1.173f * 108.2f / 33.2f / 5000 - 0.16f) / 0.0062f;
      break;
    case 3:
      v = (reading(3) * 1.17302f * 156 / 47 - 520) / 180 * 70.71f;
      if (v < 0) v = 0;
      break;
    default:
      break;
  }
  const float value = static_cast<float>(v);
  const bool fits = value > -2147483648.0f && value < 2147483648.0f;
  xbee_log(link, 1, "done:xbee_sensor_result",
           static_cast<uint32_t>(fits ? static_cast<int32_t>(value) : 0));
  return value;
}

uint8_t xbee_adc_count(uint8_t mask) {
  return static_cast<uint8_t>(((mask >> 1) & 1) + ((mask >> 2) & 1) + ((mask >> 3) & 1));
}

// The default link under the fixed names.

int xbee_batt(const uint8_t* address) {
  return xbee_batt(xbee_default_link, address);
}

uint8_t xbee_batt_force(const uint8_t* address) {
  return xbee_batt_force(xbee_default_link, address);
}

int xbee_gpio_config(const uint8_t* address, uint8_t port, uint8_t type) {
  return xbee_gpio_config(xbee_default_link, address, port, type);
}

int xbee_gpio_init(const uint8_t* address) {
  return xbee_gpio_init(xbee_default_link, address);
}

uint8_t xbee_gpo(const uint8_t* address, uint8_t port, uint8_t value) {
  return xbee_gpo(xbee_default_link, address, port, value);
}

int xbee_gpi(const uint8_t* address, uint8_t port) {
  return xbee_gpi(xbee_default_link, address, port);
}

unsigned xbee_adc(const uint8_t* address, uint8_t port) {
  return xbee_adc(xbee_default_link, address, port);
}

uint8_t xbee_force(const uint8_t* address) {
  return xbee_force(xbee_default_link, address);
}

float xbee_sensor_result(const RxResult* result, uint8_t type) {
  return xbee_sensor_result(xbee_default_link, result, type);
}
