#include "xbee/module/at_command.h"

#include <array>
#include <cstring>

#include "xbee/frame_layout.h"
#include "xbee/link/frame_rx.h"
#include "xbee/link/frame_tx.h"
#include "xbee/link/link.h"
#include "xbee/link/transaction.h"
#include "xbee/port/bytes.h"
#include "xbee/port/lcd.h"
#include "xbee/receive/dispatch.h"

namespace {

constexpr std::size_t PARAM_BUF_SIZE = 128;

constexpr uint8_t MAX_LOCAL_PARAM = xbee_data_max(XBEE_FIELDS_AT);
constexpr uint8_t MAX_REMOTE_PARAM = xbee_data_max(XBEE_FIELDS_REMOTE_AT);
constexpr uint8_t MAX_TX_DATA = xbee_data_max(XBEE_FIELDS_TX);
constexpr uint8_t MAX_ZC_DATA = xbee_data_max(XBEE_FIELDS_EXPLICIT_TX);

constexpr std::array<uint8_t, 2> SHORT_UNKNOWN = {0xFF, 0xFE};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Character `i` of `text`, or NUL past its end, so short texts are never read beyond.
char char_at(const char* text, std::size_t len, std::size_t i) {
  return i < len ? text[i] : '\0';
}

bool short_address_unset(XbeeLink& link) {
  return link.dest_short == SHORT_UNKNOWN;
}

// A command text of one of the accepted forms, resolved.
struct Command {
  std::array<char, 6> text{};  // what the transmitter gets: "AT"/"RAT"/"TX" + letters
  uint8_t first_digit = 0;
  uint8_t max_param = 0;
  bool local = false;
  bool awaits_answer = true;
};

// False for a text of no accepted form.  The texts sent without a frame id ("FT", "SAT") are
// the transmitter's own; texts too short for their letters still go to it and fail there.
bool classify(const uint8_t* addr, const char* text, Command& cmd) {
  XbeeTextForm form{};
  if (!xbee_text_form(text, &form)) return false;
  const std::size_t len = std::strlen(text);
  switch (form.type) {
    case XBEE_FRAME_AT: {
      if (!form.with_id) return false;
      // "AT" alone asks for the device type.
      const char l0 = len > 2 ? char_at(text, len, 2) : 'D';
      const char l1 = len > 2 ? char_at(text, len, 3) : 'D';
      cmd.local = bytecmp(addr, XBEE_ALL_ONES.data(), 8) == 0;
      cmd.text = cmd.local ? std::array<char, 6>{'A', 'T', l0, l1, '\0', '\0'}
                           : std::array<char, 6>{'R', 'A', 'T', l0, l1, '\0'};
      cmd.max_param = cmd.local ? MAX_LOCAL_PARAM : MAX_REMOTE_PARAM;
      break;
    }
    case XBEE_FRAME_REMOTE_AT:
      if (!form.with_id) return false;
      cmd.text = {'R', 'A', 'T', char_at(text, len, 3), char_at(text, len, 4), '\0'};
      cmd.max_param = MAX_REMOTE_PARAM;
      break;
    case XBEE_FRAME_TX:
      cmd.text = {'T', 'X', '\0', '\0', '\0', '\0'};
      cmd.max_param = MAX_TX_DATA;
      break;
    case XBEE_FRAME_EXPLICIT_TX:
      cmd.text = {'Z', 'C', '\0', '\0', '\0', '\0'};
      cmd.max_param = MAX_ZC_DATA;
      cmd.awaits_answer = false;
      break;
    default:
      return false;
  }
  // The digits follow the letters, or the form's name when it has none.
  cmd.first_digit = static_cast<uint8_t>(form.letters != 0 ? form.letters + 2 : 2);
  return true;
}

// Explicit-addressing frames go out at once; the remote's reply comes later through the
// dispatcher.
uint8_t send_zc(XbeeLink& link, const uint8_t* addr, const std::array<uint8_t, PARAM_BUF_SIZE>& buf,
                uint8_t n) {
  if (short_address_unset(link)) xbee_address(link, addr);
  return xbee_at_tx(link, "ZC", buf.data(), n) ? 0x00 : 0xFF;
}

uint8_t run_with_answer(XbeeLink& link, const uint8_t* addr, const Command& cmd,
                        std::array<uint8_t, PARAM_BUF_SIZE>& buf, uint8_t n) {
  // A network address set with xbee_short_address keeps the current destination.
  if (!cmd.local && short_address_unset(link)) xbee_address(link, addr);
  xbee_log(link, 1, "started:xbee_rat", n);
  if (!xbee_tx_rx(link, cmd.text.data(), buf.data(), n)) {
    xbee_log(link, 4, "ERR:tx_rx at xbee_rat", 1);
    return 0xFF;
  }
  xbee_log(link, 1, "done:rat", n);
  if (buf[XBEE_POS_TYPE] == XBEE_FRAME_AT_RESPONSE) return buf[XBEE_POS_AT_STATUS];
  if (buf[XBEE_POS_TYPE] == XBEE_FRAME_REMOTE_AT_RESPONSE) {
    std::memcpy(link.from.data(), &buf[XBEE_POS_REMOTE_SOURCE], link.from.size());
    return buf[XBEE_POS_REMOTE_STATUS];
  }
  return 0xFF;
}

}  // namespace

void xbee_address(XbeeLink& link, const uint8_t* addr) {
  std::memcpy(link.dest.data(), addr, link.dest.size());
  link.dest_short = SHORT_UNKNOWN;
  xbee_log(link, 1, "done:xbee_address", addr[7]);
}

void xbee_short_address(XbeeLink& link, const uint8_t* addr) {
  std::memcpy(link.dest_short.data(), addr, 2);
}

void xbee_from(XbeeLink& link, uint8_t* out) {
  std::memcpy(out, link.from.data(), link.from.size());
  xbee_log(link, 1, "done:xbee_from", 0);
}

uint8_t text2hex4data(uint8_t* buf, const char* text, uint8_t start) {
  // A start beyond the end of the text would read past its NUL.
  if (strnlen(text, start) < start) return 0;
  std::size_t n = 0;
  for (const char* p = text + start; n < PARAM_BUF_SIZE; p += 2) {
    if (p[0] == '\0' || p[1] == '\0') break;
    int hi = hex_value(p[0]);
    if (hi < 0) break;
    // A non-digit second character leaves the first digit standing alone as the byte.
    int lo = hex_value(p[1]);
    buf[n++] = static_cast<uint8_t>(lo < 0 ? hi : hi * 16 + lo);
  }
  return static_cast<uint8_t>(n);
}

uint8_t xbee_rat(XbeeLink& link, const uint8_t* addr, const char* text) {
  uint8_t result = 0xFF;
  Command cmd;
  std::array<uint8_t, PARAM_BUF_SIZE> buf{};
  if (classify(addr, text, cmd)) {
    uint8_t n = text2hex4data(buf.data(), text, cmd.first_digit);
    // Digits the frame cannot carry are refused whole rather than sent cut short.
    if (n <= cmd.max_param) {
      result = cmd.awaits_answer ? run_with_answer(link, addr, cmd, buf, n)
                                 : send_zc(link, addr, buf, n);
    }
  }
  xbee_log(link, 1, "done:xbee_rat", result);
  return result;
}

uint8_t xbee_rat_force(XbeeLink& link, const uint8_t* addr, const char* text) {
  XbeeTextForm form{};
  if (!xbee_text_form(text, &form) || form.type != XBEE_FRAME_AT || !form.with_id) return 0;
  const std::size_t len = std::strlen(text);
  // The letters and digits are taken at the positions of a "RAT" text.
  const char command[] = {'S', 'A', 'T', char_at(text, len, 3), char_at(text, len, 4), '\0'};
  std::array<uint8_t, PARAM_BUF_SIZE> buf{};
  uint8_t n = text2hex4data(buf.data(), text, 5);
  if (n > MAX_REMOTE_PARAM) return 0;
  xbee_address(link, addr);
  xbee_log(link, 1, "started:xbee_ratf", n);
  uint8_t result = 0;
  if (xbee_at_tx(link, command, buf.data(), n)) {
    xbee_log(link, 1, "done:ratf", 0);
    result = link.packet_id;
  }
  xbee_log(link, 1, "done:xbee_rat_force", result);
  return result;
}

uint8_t xbee_at(XbeeLink& link, const char* text) {
  uint8_t result = xbee_rat(link, XBEE_ALL_ONES.data(), text);
  if (result == 0xFF) xbee_log(link, 4, "ERR:tx_rx at xbee_at", 0xFF);
  xbee_log(link, 1, "done:xbee_at", result);
  return result;
}

int xbee_query_byte(XbeeLink& link, const char* text) {
  XbeeRxBuf buf{};
  if (!xbee_tx_rx(link, text, buf.data(), 0)) return -1;
  return text[0] == 'A' ? buf[XBEE_POS_AT_VALUE] : buf[XBEE_POS_REMOTE_VALUE];
}

uint8_t xbee_send_u8(XbeeLink& link, const char* text, uint8_t value) {
  XbeeRxBuf buf{};
  buf[0] = value;
  return xbee_tx_rx(link, text, buf.data(), 1);
}

uint8_t xbee_send_u16(XbeeLink& link, const char* text, unsigned value) {
  XbeeRxBuf buf{};
  buf[0] = static_cast<uint8_t>(value >> 8);
  buf[1] = static_cast<uint8_t>(value & 0xFF);
  return xbee_tx_rx(link, text, buf.data(), 2);
}

// The default link under the fixed names.

void xbee_address(const uint8_t* addr) {
  xbee_address(xbee_default_link, addr);
}

void xbee_short_address(const uint8_t* addr) {
  xbee_short_address(xbee_default_link, addr);
}

void xbee_from(uint8_t* out) {
  xbee_from(xbee_default_link, out);
}

uint8_t xbee_rat(const uint8_t* addr, const char* text) {
  return xbee_rat(xbee_default_link, addr, text);
}

uint8_t xbee_rat_force(const uint8_t* addr, const char* text) {
  return xbee_rat_force(xbee_default_link, addr, text);
}

uint8_t xbee_at(const char* text) {
  return xbee_at(xbee_default_link, text);
}

int xbee_query_byte(const char* text) {
  return xbee_query_byte(xbee_default_link, text);
}

uint8_t xbee_send_u8(const char* text, uint8_t value) {
  return xbee_send_u8(xbee_default_link, text, value);
}

uint8_t xbee_send_u16(const char* text, unsigned value) {
  return xbee_send_u16(xbee_default_link, text, value);
}
