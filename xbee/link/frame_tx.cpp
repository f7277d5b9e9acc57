#include "xbee/link/frame_tx.h"

#include <cstdio>
#include <cstring>

#include "xbee/xbee.h"

namespace {

struct Form {
  uint8_t type;
  bool with_id;      // the answered forms carry PACKET_ID, the others 0
  bool addressed;    // ADR_DEST and SADR_DEST follow the frame id
  std::size_t name;  // index of the two command letters in the text; 0 when there are none
  uint8_t min_data;
};

// Only the characters a form names are looked at, and never past the text's end: a text too
// short for its form (an "AT" without letters) is refused rather than read beyond.
bool classify(const char* text, Form* form) {
  if (text == nullptr) return false;
  const std::size_t len = std::strlen(text);
  auto has = [&](std::size_t i, char c) { return len > i && text[i] == c; };
  switch (len > 0 ? text[0] : '\0') {
    case 'A':
    case 'F':
      if (!has(1, 'T') || len < 4) return false;
      *form = {0x08, text[0] == 'A', false, 2, 0};
      return true;
    case 'R':
    case 'S':
      if (!has(1, 'A') || !has(2, 'T') || len < 5) return false;
      *form = {0x17, text[0] == 'R', true, 3, 0};
      return true;
    case 'T':
      if (!has(1, 'X')) return false;
      *form = {0x10, false, true, 0, 0};
      return true;
    case 'Z':
      if (!has(1, 'C')) return false;
      *form = {0x11, true, true, 0, 13};
      return true;
    default:
      return false;
  }
}

uint8_t next_packet_id() {
  PACKET_ID = PACKET_ID == 255 ? 1 : static_cast<uint8_t>(PACKET_ID + 1);
  return PACKET_ID;
}

// The port stays unusable until it reopens, so this waits as long as it takes, unless a stop is
// asked for (a signal, a quit key): then the frame is dropped and the caller's pass ends as usual.
void recover_and_resend(const uint8_t* frame, uint8_t size, bool secret) {
  if (kbd_stopping()) return;
  wait_millisec(100);
  close_serial_port();
  if (kbd_wait_stop(300)) return;
  std::printf("RESET serial\n");
  std::fflush(stdout);
  while (sci_reopen() == 0) {
    if (kbd_wait_stop(3000)) return;
    close_serial_port();
    if (kbd_wait_stop(3000)) return;
    std::printf("RESET serial\n");
    std::fflush(stdout);
  }
  wait_millisec(300);
  sci_write(frame, size, secret);
}

// The link key must never reach the console, not even in the lines of a failed write.
bool carries_key(const char* text) {
  const std::size_t at = text[0] == 'A' || text[0] == 'F' ? 2 : 3;
  return (text[0] == 'A' || text[0] == 'F' || text[0] == 'R' || text[0] == 'S') &&
         std::strncmp(text + at, "KY", 2) == 0;
}

}  // namespace

uint8_t xbee_checksum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(0xFF - sum);
}

std::size_t xbee_frame_build(std::span<uint8_t> out, const char* text, const uint8_t* data,
                             uint8_t n, uint8_t id, std::span<const uint8_t, 8> dest,
                             std::span<const uint8_t, 2> dest_short) {
  Form form{};
  if (!classify(text, &form) || n < form.min_data) return 0;
  if (n > 0 && data == nullptr) return 0;
  // Frame data: type, id, the form's fields (addresses 10, options 1 or 2, letters 2), data.
  std::size_t fields = 2 + (form.addressed ? 10 : 0);
  if (form.type == 0x17) fields += 1;
  if (form.type == 0x10) fields += 2;
  if (form.name != 0) fields += 2;
  const std::size_t length = fields + n;
  const std::size_t size = length + 4;
  if (size > out.size() || length > 0xFF) return 0;

  std::size_t i = 0;
  out[i++] = 0x7E;
  out[i++] = 0x00;
  out[i++] = static_cast<uint8_t>(length);
  out[i++] = form.type;
  out[i++] = form.with_id ? id : 0;
  if (form.addressed) {
    for (uint8_t b : dest) out[i++] = b;
    for (uint8_t b : dest_short) out[i++] = b;
  }
  if (form.type == 0x17) out[i++] = 0x02;  // apply changes at once
  if (form.type == 0x10) {
    out[i++] = 0x00;  // broadcast radius: the network's maximum
    out[i++] = 0x00;  // transmit options
  }
  if (form.name != 0) {
    out[i++] = static_cast<uint8_t>(text[form.name]);
    out[i++] = static_cast<uint8_t>(text[form.name + 1]);
  }
  for (uint8_t k = 0; k < n; ++k) out[i++] = data[k];
  out[i] = xbee_checksum(out.subspan(3, length));
  return size;
}

uint8_t xbee_at_tx(const char* text, const uint8_t* data, uint8_t n) {
  const uint8_t id = next_packet_id();
  std::array<uint8_t, XBEE_TX_FRAME_MAX> frame{};
  const std::size_t size = xbee_frame_build(frame, text, data, n, id, ADR_DEST, SADR_DEST);
  if (size == 0) return 0;
  if (sci_write_check() == 0) {
    strcopy(ERR_LOG.data(), "ERR:TX Buffer Over");
    ERR_CODE = 0;
    return 0;
  }
  const auto bytes = static_cast<uint8_t>(size);
  const bool secret = carries_key(text);
  if (sci_write(frame.data(), bytes, secret) == 0) recover_and_resend(frame.data(), bytes, secret);
  return static_cast<uint8_t>(size - 1);
}
