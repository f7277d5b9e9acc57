#include "xbee/remote_io/uart.h"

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

// The data that one "TX" frame carries within the 64-byte transmit buffer.
constexpr uint8_t TX_DATA_MAX = xbee_data_max(XBEE_FIELDS_TX);

uint8_t send(XbeeLink& link, const uint8_t* data, uint8_t n) {
  return xbee_at_tx(link, "TX", data, n);
}

uint8_t put_digits(XbeeLink& link, unsigned v, unsigned width) {
  std::array<char, 6> text{};
  lcd_format_digits(v, width, text.data());
  return xbee_putstr(link, text.data());
}

}  // namespace

uint8_t xbee_putch(XbeeLink& link, char c) {
  const std::array<uint8_t, 1> data{static_cast<uint8_t>(c)};
  return send(link, data.data(), 1) != 0 ? 1 : 0;
}

uint8_t xbee_putstr(XbeeLink& link, const char* text) {
  std::array<uint8_t, TX_DATA_MAX> data{};
  uint8_t n = 0;
  while (text != nullptr && n < TX_DATA_MAX && text[n] != '\0') {
    data[n] = static_cast<uint8_t>(text[n]);
    ++n;
  }
  // An empty text still sends its (empty) frame.
  return send(link, data.data(), n) != 0 ? n : 0;
}

uint8_t xbee_disp_hex(XbeeLink& link, uint8_t v) {
  const std::array<uint8_t, 2> data{static_cast<uint8_t>(lcd_hex_digit(v >> 4)),
                                    static_cast<uint8_t>(lcd_hex_digit(v & 0x0F))};
  return send(link, data.data(), 2);
}

uint8_t xbee_disp_1(XbeeLink& link, unsigned v) {
  return xbee_putch(link, v > 15 ? 'X' : lcd_hex_digit(v));
}
uint8_t xbee_disp_2(XbeeLink& link, unsigned v) {
  return put_digits(link, v, 2);
}
uint8_t xbee_disp_3(XbeeLink& link, unsigned v) {
  return put_digits(link, v, 3);
}
uint8_t xbee_disp_5(XbeeLink& link, unsigned v) {
  return put_digits(link, v, 5);
}

uint8_t xbee_uart(XbeeLink& link, const uint8_t* addr, const char* text) {
  xbee_address(link, addr);
  const uint8_t sent = xbee_putstr(link, text);
  xbee_log(link, 1, "done:xbee_uart", sent);
  return sent != 0 ? link.packet_id : 0;
}

uint8_t xbee_bytes(XbeeLink& link, const uint8_t* addr, const uint8_t* data, uint8_t n) {
  xbee_log(link, 1, "started:xbee_bytes", n);
  xbee_address(link, addr);
  if (n > TX_DATA_MAX) {
    xbee_log(link, 3, "CAUTION:xbee_bytes length", n);
    n = TX_DATA_MAX;
  }
  const std::array<uint8_t, 1> none{};
  const uint8_t sent = send(link, data != nullptr ? data : none.data(), data != nullptr ? n : 0);
  xbee_log(link, 1, "done:xbee_bytes", sent);
  return sent != 0 ? link.packet_id : 0;
}

// The default link under the fixed names.

uint8_t xbee_putch(char c) {
  return xbee_putch(xbee_default_link, c);
}

uint8_t xbee_putstr(const char* text) {
  return xbee_putstr(xbee_default_link, text);
}

uint8_t xbee_disp_hex(uint8_t v) {
  return xbee_disp_hex(xbee_default_link, v);
}

uint8_t xbee_disp_1(unsigned v) {
  return xbee_disp_1(xbee_default_link, v);
}

uint8_t xbee_disp_2(unsigned v) {
  return xbee_disp_2(xbee_default_link, v);
}

uint8_t xbee_disp_3(unsigned v) {
  return xbee_disp_3(xbee_default_link, v);
}

uint8_t xbee_disp_5(unsigned v) {
  return xbee_disp_5(xbee_default_link, v);
}

uint8_t xbee_uart(const uint8_t* addr, const char* text) {
  return xbee_uart(xbee_default_link, addr, text);
}

uint8_t xbee_bytes(const uint8_t* addr, const uint8_t* data, uint8_t n) {
  return xbee_bytes(xbee_default_link, addr, data, n);
}
