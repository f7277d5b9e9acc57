#include "xbee/link/frame_tx.h"

#include <cstdio>
#include <cstring>

#include "xbee/xbee.h"

namespace {

uint8_t next_packet_id() {
  PACKET_ID = PACKET_ID == 255 ? 1 : static_cast<uint8_t>(PACKET_ID + 1);
  return PACKET_ID;
}

constexpr int32_t RETRY_MS = 6000;  // the pace of the reopening while the line is gone

// One quick reopening, as a line that only glitched needs, then the frame again.  A port that
// stays shut, or a stop asked for meanwhile, leaves the link down: the frame is not sent, and
// the caller's passes go on while xbee_link_recover reopens the port at its own pace.
bool reopen_and_resend(const uint8_t* frame, uint8_t size, bool secret) {
  if (!kbd_stopping()) {
    wait_millisec(100);
    close_serial_port();
    if (!kbd_wait_stop(300)) {
      std::printf("RESET serial\n");
      std::fflush(stdout);
      if (sci_reopen() != 0) {
        wait_millisec(300);
        if (sci_write(frame, size, secret) != 0) return true;
      }
    }
  }
  xbee_link_down_flag = true;
  xbee_link_retry_ms = clock_ms() + RETRY_MS;
  return false;
}

// The link key must never reach the console, not even in the lines of a failed write.
bool carries_key(const char* text, const XbeeTextForm& form) {
  return form.letters != 0 && std::strncmp(text + form.letters, "KY", 2) == 0;
}

}  // namespace

bool xbee_text_form(const char* text, XbeeTextForm* form) {
  if (text == nullptr) return false;
  const std::size_t len = std::strlen(text);
  auto has = [&](std::size_t i, char c) { return len > i && text[i] == c; };
  switch (len > 0 ? text[0] : '\0') {
    case 'A':
    case 'F':
      if (!has(1, 'T')) return false;
      *form = {XBEE_FRAME_AT, text[0] == 'A', 2, len >= 4, 0};
      return true;
    case 'R':
    case 'S':
      if (!has(1, 'A') || !has(2, 'T')) return false;
      *form = {XBEE_FRAME_REMOTE_AT, text[0] == 'R', 3, len >= 5, 0};
      return true;
    case 'T':
      if (!has(1, 'X')) return false;
      *form = {XBEE_FRAME_TX, false, 0, true, 0};
      return true;
    case 'Z':
      if (!has(1, 'C')) return false;
      *form = {XBEE_FRAME_EXPLICIT_TX, true, 0, true, 13};
      return true;
    default:
      return false;
  }
}

uint8_t xbee_checksum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(0xFF - sum);
}

std::size_t xbee_frame_build(std::span<uint8_t> out, const char* text, const uint8_t* data,
                             uint8_t n, uint8_t id, std::span<const uint8_t, 8> dest,
                             std::span<const uint8_t, 2> dest_short) {
  XbeeTextForm form{};
  // A text too short for its form (an "AT" without letters) is refused rather than read beyond.
  if (!xbee_text_form(text, &form) || !form.complete || n < form.min_data) return 0;
  if (n > 0 && data == nullptr) return 0;
  std::size_t fields = XBEE_FIELDS_AT;
  if (form.type == XBEE_FRAME_REMOTE_AT) fields = XBEE_FIELDS_REMOTE_AT;
  if (form.type == XBEE_FRAME_TX) fields = XBEE_FIELDS_TX;
  if (form.type == XBEE_FRAME_EXPLICIT_TX) fields = XBEE_FIELDS_EXPLICIT_TX;
  const std::size_t length = fields + n;
  const std::size_t size = length + XBEE_FRAME_OVERHEAD;
  if (size > out.size() || length > 0xFF) return 0;

  std::size_t i = 0;
  out[i++] = XBEE_START;
  out[i++] = 0x00;
  out[i++] = static_cast<uint8_t>(length);
  out[i++] = form.type;
  out[i++] = form.with_id ? id : 0;
  if (form.type != XBEE_FRAME_AT) {
    for (uint8_t b : dest) out[i++] = b;
    for (uint8_t b : dest_short) out[i++] = b;
  }
  if (form.type == XBEE_FRAME_REMOTE_AT) out[i++] = 0x02;  // apply changes at once
  if (form.type == XBEE_FRAME_TX) {
    out[i++] = 0x00;  // broadcast radius: the network's maximum
    out[i++] = 0x00;  // transmit options
  }
  if (form.letters != 0) {
    out[i++] = static_cast<uint8_t>(text[form.letters]);
    out[i++] = static_cast<uint8_t>(text[form.letters + 1]);
  }
  for (uint8_t k = 0; k < n; ++k) out[i++] = data[k];
  out[i] = xbee_checksum(out.subspan(XBEE_POS_DATA, length));
  return size;
}

uint8_t xbee_at_tx(const char* text, const uint8_t* data, uint8_t n) {
  const uint8_t id = next_packet_id();
  std::array<uint8_t, XBEE_TX_FRAME_MAX> frame{};
  const std::size_t size = xbee_frame_build(frame, text, data, n, id, ADR_DEST, SADR_DEST);
  if (size == 0 || xbee_link_down_flag) return 0;
  if (sci_write_check() == 0) {
    strcopy(ERR_LOG.data(), "ERR:TX Buffer Over");
    ERR_CODE = 0;
    return 0;
  }
  const auto bytes = static_cast<uint8_t>(size);
  XbeeTextForm form{};
  xbee_text_form(text, &form);  // the frame was built: the text is of a form
  const bool secret = carries_key(text, form);
  if (sci_write(frame.data(), bytes, secret) == 0 &&
      !reopen_and_resend(frame.data(), bytes, secret))
    return 0;
  return static_cast<uint8_t>(size - 1);
}

bool xbee_link_down() {
  return xbee_link_down_flag;
}

uint8_t xbee_link_recover() {
  if (!xbee_link_down_flag) return 1;
  if (!wait_millisec_passed(clock_ms(), xbee_link_retry_ms)) return 0;
  close_serial_port();
  std::printf("RESET serial\n");
  std::fflush(stdout);
  if (sci_reopen() == 0) {
    xbee_link_retry_ms = clock_ms() + RETRY_MS;
    return 0;
  }
  xbee_link_down_flag = false;
  return 1;
}

void xbee_link_set_down(bool down) {
  xbee_link_down_flag = down;
  xbee_link_retry_ms = clock_ms();
}
