#include "sim/frame.h"

#include <cctype>
#include <cstdio>

// The sum wraps at 256. For data 8A 06 it is 0x90, so the checksum is 0x6F; for no data it is
// 0xFF.
uint8_t sim_checksum(std::span<const uint8_t> data) {
  uint8_t sum = 0;
  for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(0xFF - sum);
}

// The length field counts the data alone, so 8A 06 becomes 7E 00 02 8A 06 6F. It has 16 bits:
// longer data would get a length that does not match.
SimBytes sim_frame(std::span<const uint8_t> data) {
  SimBytes f;
  f.reserve(data.size() + 4);
  f.push_back(0x7E);
  f.push_back(static_cast<uint8_t>(data.size() >> 8));
  f.push_back(static_cast<uint8_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(sim_checksum(data));
  return f;
}

SimBytes sim_escape(std::span<const uint8_t> frame) {
  SimBytes out;
  out.reserve(frame.size() + 8);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const uint8_t b = frame[i];
    if (i > 0 && (b == 0x7E || b == 0x7D || b == 0x11 || b == 0x13)) {
      out.push_back(0x7D);
      out.push_back(static_cast<uint8_t>(b ^ 0x20));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

namespace {

void put16(SimBytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put_cmd(SimBytes& b, const char* cmd) {
  b.push_back(static_cast<uint8_t>(cmd[0]));
  // An empty name gives two zero bytes instead of reading past its terminator.
  b.push_back(static_cast<uint8_t>(cmd[0] ? cmd[1] : 0));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SimBytes sim_at_response(uint8_t id, const char* cmd, uint8_t status,
                         std::span<const uint8_t> value) {
  SimBytes b{0x88, id};
  put_cmd(b, cmd);
  b.push_back(status);
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

SimBytes sim_modem_status(uint8_t status) {
  return {0x8A, status};
}

SimBytes sim_tx_status(uint8_t id, uint16_t dst16, uint8_t retries, uint8_t delivery,
                       uint8_t discovery) {
  SimBytes b{0x8B, id};
  put16(b, dst16);
  b.push_back(retries);
  b.push_back(delivery);
  b.push_back(discovery);
  return b;
}

SimBytes sim_remote_at_response(uint8_t id, const SimAddr& src, uint16_t src16, const char* cmd,
                                uint8_t status, std::span<const uint8_t> value) {
  SimBytes b{0x97, id};
  b.insert(b.end(), src.begin(), src.end());
  put16(b, src16);
  put_cmd(b, cmd);
  b.push_back(status);
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

SimBytes sim_explicit_rx(const SimAddr& src, uint16_t src16, uint8_t src_ep, uint8_t dst_ep,
                         uint16_t cluster, uint16_t profile, uint8_t options,
                         std::span<const uint8_t> payload) {
  SimBytes b{0x91};
  b.insert(b.end(), src.begin(), src.end());
  put16(b, src16);
  b.push_back(src_ep);
  b.push_back(dst_ep);
  put16(b, cluster);
  put16(b, profile);
  b.push_back(options);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

SimBytes sim_rx_packet(const SimAddr& src, uint16_t src16, uint8_t options,
                       std::span<const uint8_t> payload) {
  SimBytes b{0x90};
  b.insert(b.end(), src.begin(), src.end());
  put16(b, src16);
  b.push_back(options);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::string sim_hex(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 3);
  char two[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    if (i) s += ' ';
    s += two;
  }
  return s;
}

// Blanks may stand between digits, but the "0x" counts only at the very start. `addr` is written
// only once all 16 digits are there, so a failure leaves it as it was.
bool sim_parse_addr(const std::string& text, SimAddr& addr) {
  std::string digits;
  std::size_t i = 0;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  for (; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    if (hex_digit(text[i]) < 0) return false;
    digits += text[i];
  }
  if (digits.size() != 16) return false;
  for (std::size_t k = 0; k < 8; ++k)
    addr[k] = static_cast<uint8_t>(hex_digit(digits[2 * k]) * 16 + hex_digit(digits[2 * k + 1]));
  return true;
}

std::string sim_addr_text(const SimAddr& addr) {
  char s[17];
  // Each call writes two digits and a terminator, which the next call overwrites; the last one
  // lands in s[16].
  for (std::size_t k = 0; k < 8; ++k) std::snprintf(s + 2 * k, 3, "%02X", addr[k]);
  return s;
}

namespace {

void feed(SimParser& p, uint8_t b, std::vector<SimParsed>& out);

void emit_junk(SimParser& p, std::vector<SimParsed>& out) {
  if (!p.pending.empty()) out.push_back({SimItem::junk, std::move(p.pending)});
  p.pending.clear();
}

// A delimiter whose length field is out of range was noise: report it and rescan what followed,
// since a real delimiter may hide in the bytes taken for its length.
void reject_delimiter(SimParser& p, std::vector<SimParsed>& out) {
  // Called with exactly three bytes pending, so two are fed again. They cannot complete another
  // length field, which keeps the recursion one level deep. After 7E 7E 00 (length 32256) the
  // first 7E is junk and 7E 00 stays pending as a new start.
  SimBytes rest(p.pending.begin() + 1, p.pending.end());
  p.pending.resize(1);
  out.push_back({SimItem::junk, std::move(p.pending)});
  p.pending.clear();
  for (uint8_t b : rest) feed(p, b, out);
}

void feed(SimParser& p, uint8_t b, std::vector<SimParsed>& out) {
  bool in_frame = !p.pending.empty() && p.pending[0] == 0x7E;
  if (in_frame && p.escaped) {
    // A delimiter inside a frame cuts it: the new one starts here.
    if (b == 0x7E) {
      p.escape = false;
      emit_junk(p, out);
      p.pending.push_back(b);
      return;
    }
    if (b == 0x7D && !p.escape) {
      p.escape = true;
      return;
    }
    if (p.escape) b ^= 0x20;
    p.escape = false;
  }
  if (!in_frame) {
    if (b == 0x7E) emit_junk(p, out);
    p.pending.push_back(b);
    return;
  }
  p.pending.push_back(b);
  if (p.pending.size() < 3) return;
  std::size_t len = (std::size_t{p.pending[1]} << 8) | p.pending[2];
  if (len > kSimMaxFrameData) {
    reject_delimiter(p, out);
    return;
  }
  if (p.pending.size() < len + 4) return;
  std::span<const uint8_t> data(p.pending.data() + 3, len);
  if (sim_checksum(data) == p.pending.back()) {
    out.push_back({SimItem::frame, SimBytes(data.begin(), data.end())});
    p.pending.clear();
  } else {
    out.push_back({SimItem::bad_checksum, std::move(p.pending)});
    p.pending.clear();
  }
}

}  // namespace

void sim_parse(SimParser& p, std::span<const uint8_t> in, std::vector<SimParsed>& out) {
  for (uint8_t b : in) feed(p, b, out);
  // Noise is reported as it comes rather than held until the next delimiter.
  if (!p.pending.empty() && p.pending[0] != 0x7E) emit_junk(p, out);
}

void sim_parse_flush(SimParser& p, std::vector<SimParsed>& out) {
  emit_junk(p, out);
}
