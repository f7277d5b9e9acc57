#include "xbee/link/frame_tx.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "xbee/frame_layout.h"
#include "xbee/port/clock.h"

namespace {

uint8_t next_packet_id(XbeeLink& link) {
  link.packet_id = link.packet_id == 255 ? 1 : static_cast<uint8_t>(link.packet_id + 1);
  return link.packet_id;
}

constexpr int32_t RETRY_MS = 6000;  // the pace of the reopening while the line is gone

// A built frame onto the port, escaped when the module is in the escaped mode.
uint8_t write_frame(XbeeLink& link, const uint8_t* frame, uint8_t size, bool secret) {
  const XbeePortOps& port = link.port;
  if (!link.escaped) return port.write(port.context, frame, size, secret);
  std::array<uint8_t, 2 * XBEE_TX_FRAME_MAX> out{};
  const std::size_t n = xbee_escape(std::span(frame, size), out);
  return port.write(port.context, out.data(), static_cast<uint8_t>(n), secret);
}

// One quick reopening, as a line that only glitched needs, then the frame again.  A port that
// stays shut, or a stop asked for meanwhile, leaves the link down: the frame waits in the link
// for the port to come back, and the caller's passes go on while xbee_link_recover reopens the
// port at its own pace.
bool reopen_and_resend(XbeeLink& link, const uint8_t* frame, uint8_t size, bool secret) {
  const XbeePortOps& port = link.port;
  if (!port.stopping(port.context)) {
    port.wait(port.context, 100);
    port.close(port.context);
    if (!port.wait_stop(port.context, 300)) {
      std::printf("RESET serial\n");
      std::fflush(stdout);
      if (port.reopen(port.context) != 0) {
        port.wait(port.context, 300);
        if (write_frame(link, frame, size, secret) != 0) return true;
      }
    }
  }
  link.down = true;
  link.retry_ms = port.now(port.context) + RETRY_MS;
  std::memcpy(link.pending.data(), frame, size);
  link.pending_size = size;
  link.pending_secret = secret;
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

uint8_t xbee_at_tx(XbeeLink& link, const char* text, const uint8_t* data, uint8_t n) {
  const uint8_t id = next_packet_id(link);
  std::array<uint8_t, XBEE_TX_FRAME_MAX> frame{};
  const std::size_t size = xbee_frame_build(frame, text, data, n, id, link.dest, link.dest_short);
  if (size == 0 || link.down) return 0;
  if (link.port.drained(link.port.context) == 0) {
    std::snprintf(link.err_log.data(), link.err_log.size(), "%s", "ERR:TX Buffer Over");
    link.err_code = 0;
    return 0;
  }
  const auto bytes = static_cast<uint8_t>(size);
  XbeeTextForm form{};
  xbee_text_form(text, &form);  // the frame was built: the text is of a form
  const bool secret = carries_key(text, form);
  if (write_frame(link, frame.data(), bytes, secret) == 0 &&
      !reopen_and_resend(link, frame.data(), bytes, secret))
    return 0;
  return static_cast<uint8_t>(size - 1);
}

uint8_t xbee_at_tx(const char* text, const uint8_t* data, uint8_t n) {
  return xbee_at_tx(xbee_default_link, text, data, n);
}

bool xbee_link_down(const XbeeLink& link) {
  return link.down;
}

bool xbee_link_down() {
  return xbee_link_down(xbee_default_link);
}

uint8_t xbee_link_recover(XbeeLink& link) {
  if (!link.down) return 1;
  const XbeePortOps& port = link.port;
  if (!wait_millisec_passed(port.now(port.context), link.retry_ms)) return 0;
  port.close(port.context);
  std::printf("RESET serial\n");
  std::fflush(stdout);
  link.retry_ms = port.now(port.context) + RETRY_MS;
  if (port.reopen(port.context) == 0) return 0;
  port.wait(port.context, 300);
  if (link.pending_size > 0 &&
      write_frame(link, link.pending.data(), link.pending_size, link.pending_secret) == 0)
    return 0;
  link.pending_size = 0;
  link.down = false;
  return 1;
}

uint8_t xbee_link_recover() {
  return xbee_link_recover(xbee_default_link);
}

void xbee_link_set_down(XbeeLink& link, bool down) {
  link.down = down;
  link.pending_size = 0;
  link.retry_ms = link.port.now(link.port.context);
}

void xbee_link_set_down(bool down) {
  xbee_link_set_down(xbee_default_link, down);
}

std::size_t xbee_escape(std::span<const uint8_t> frame, std::span<uint8_t> out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const bool escape = i > 0 && xbee_escaped_byte(frame[i]);
    if (n + (escape ? 2 : 1) > out.size()) return 0;
    if (escape) {
      out[n++] = XBEE_ESCAPE;
      out[n++] = static_cast<uint8_t>(frame[i] ^ XBEE_ESCAPE_XOR);
    } else {
      out[n++] = frame[i];
    }
  }
  return n;
}
