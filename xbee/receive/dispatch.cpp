#include "xbee/receive/dispatch.h"

#include <algorithm>
#include <cstring>

#include "xbee/xbee.h"

namespace {

constexpr std::size_t PAYLOAD_MAX = 63;  // the last payload byte stays 0x00
constexpr std::size_t RECEIVE_FIXED = 12;
constexpr std::size_t EXPLICIT_FIXED = 18;
constexpr uint8_t VOLTAGE_READING = 0xE1;

// The bytes of one frame buffer that the frame actually carried.  A buffer also holds the
// checksum and whatever an earlier frame left behind; none of that may turn into a field.
struct Frame {
  const uint8_t* b;
  std::size_t length;  // announced data length
  std::size_t end;     // one past the last stored data byte

  explicit Frame(const uint8_t* buf)
      : b(buf),
        length(buf[1] * 256u + buf[2]),
        end(3 + (length < XBEE_RX_DATA_MAX ? length : XBEE_RX_DATA_MAX)) {}
  bool has(std::size_t pos, std::size_t count = 1) const { return pos + count <= end; }
  uint8_t type() const { return has(3) ? b[3] : 0; }
  int word(std::size_t pos) const { return b[pos] * 256 + b[pos + 1]; }

  template <class T, std::size_t N>
  void copy(std::array<T, N>& dst, std::size_t pos) const {
    if (!has(pos, N)) return;
    for (std::size_t i = 0; i < N; ++i) dst[i] = static_cast<T>(b[pos + i]);
  }
  void byte(uint8_t& dst, std::size_t pos) const {
    if (has(pos)) dst = b[pos];
  }
  void value(int32_t& dst, std::size_t pos) const {
    if (has(pos, 2)) dst = word(pos);
  }
};

void source(const Frame& f, std::size_t at, RxResult* r) {
  f.copy(r->src_addr, at);
  f.copy(r->src_short, at + 8);
}

// Received data of a receive (fixed 12) or explicit receive (fixed 18) frame.  A frame shorter
// than its fixed part delivers nothing.
int deliver_data(const Frame& f, std::size_t fixed, RxResult* r) {
  const std::size_t first = 3 + fixed;
  if (f.length <= fixed || f.b[first] == 0x00) return 0;
  std::size_t n = f.length - fixed;
  if (n > PAYLOAD_MAX) n = PAYLOAD_MAX;
  std::memcpy(r->payload.data(), f.b + first, n);  // fixed + 63 lies well inside 124
  return static_cast<int>(n);
}

// D: digital mask, A: analogue mask, S: digital sample; the analogue samples follow S and
// every channel left out of the masks shifts the later ones two bytes forward.
void io_sample(const Frame& f, std::size_t d, std::size_t a, std::size_t s, bool supply,
               RxResult* r) {
  if (!f.has(d, 2) || !f.has(a)) return;
  const std::size_t first = s + 2;
  std::size_t missing = 0;
  if ((f.b[d] | f.b[d + 1]) != 0 && f.has(s, 2)) {
    r->dio[1] = f.b[d] & f.b[s];
    r->dio[0] = f.b[d + 1] & f.b[s + 1];
    r->payload[0] = r->dio[0];
    r->payload[1] = r->dio[1];
  } else {
    missing = 1;
  }
  const uint8_t amask = f.b[a];
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t at = first + 2 * j - 2 * missing;
    if ((amask >> j & 1) != 0 && f.has(at, 2)) {
      r->analog[j] = f.word(at);
      r->payload[2 + 2 * j] = f.b[at];
      r->payload[3 + 2 * j] = f.b[at + 1];
    } else {
      r->payload[2 + 2 * j] = 0xFF;
      r->payload[3 + 2 * j] = 0xFF;
      if ((amask >> j & 1) == 0) ++missing;
    }
  }
  const std::size_t volt = first + 8 - 2 * missing;
  if (supply && (amask & 0x80) != 0 && f.has(volt, 2))
    r->analog[0] = xbee_batt_acum(f.b[volt], f.b[volt + 1]);
}

int node_role(const Frame& f, const RxResult& r) {
  if (!f.has(29)) return r.status;
  switch (f.b[29]) {
    case 0:
      return XBEE_ROLE_COORDINATOR;
    case 1:
      return XBEE_ROLE_ROUTER;
    case 2:
      return XBEE_ROLE_END_DEVICE;
    default:
      return r.status;
  }
}

int remote_answer(const Frame& f, RxResult* r) {
  f.byte(r->frame_id, 4);
  source(f, 5, r);
  f.copy(r->at_name, 15);
  f.byte(r->status, 17);
  if (!f.has(17) || r->status != 0) return r->status;
  if (r->at_name[0] == 'I' && r->at_name[1] == 'S') {
    io_sample(f, 19, 21, 22, false, r);
    return f.has(23) ? f.b[20] & f.b[23] : 0;
  }
  if (r->at_name[0] == '%' && r->at_name[1] == 'V' && f.has(18, 2)) {
    r->dio[1] = f.b[18];
    r->dio[0] = f.b[19];
    r->analog[0] = xbee_batt_acum(f.b[18], f.b[19]);
    r->frame_type = VOLTAGE_READING;
  }
  return r->status;
}

}  // namespace

void xbee_rx_reset(RxResult* r) {
  r->frame_type = 0;
  r->src_addr.fill(0x00);
  r->src_short.fill(0x00);
  r->at_name.fill(static_cast<char>(0xFF));
  r->frame_id = 0;
  r->status = 0xFF;
  r->dio.fill(0xFF);
  r->analog = {0, 65535, 65535, 65535};
  r->zcl_header.fill(0xFF);
  r->payload.fill(0x00);
}

uint8_t xbee_from_acum(const uint8_t* frame) {
  const Frame f(frame);
  const uint8_t type = f.type();
  switch (type) {
    case 0x88:
    case 0x8A:
      return type;
    case 0x90:
    case 0x91:
    case 0x92:
    case 0x94:
    case 0x95:
      f.copy(ADR_FROM, 4);
      return type;
    case 0x97:
      f.copy(ADR_FROM, 5);
      return type;
    default:
      strcopy(ERR_LOG.data(), "ERR:xbee_from");
      ERR_CODE = type;
      return 0;
  }
}

int xbee_gpi_acum(const uint8_t* frame) {
  const Frame f(frame);
  if (xbee_from_acum(frame) != 0x92) {
    strcopy(ERR_LOG.data(), "ERR:xbee_gpi mode");
    ERR_CODE = f.type();
    return -1;
  }
  if (!f.has(16, 3)) return -1;
  const uint8_t dmask_low = f.b[17];
  if ((dmask_low & 0xFE) != 0) return f.has(20) ? dmask_low & f.b[20] : -1;
  if ((f.b[18] & 0x8E) == 0) return -1;
  // Which test this stands for is not known; it is passed on as the frame's result.
  const std::size_t first = (f.b[16] | dmask_low) == 0 ? 19 : 21;
  if (!f.has(first, 2)) return -1;
  return f.b[first] <= 5 || f.b[first + 1] > 2 ? 1 : 0;
}

uint8_t xbee_uart_acum(const uint8_t* frame) {
  const Frame f(frame);
  const uint8_t type = xbee_from_acum(frame);
  const std::size_t at = type == 0x90 ? 15 : type == 0x91 ? 21 : 0;
  if (at == 0) {
    strcopy(ERR_LOG.data(), "ERR:xbee_uart mode");
    ERR_CODE = f.type();
    return 0;
  }
  return f.has(at) ? f.b[at] : 0;
}

int xbee_batt_acum(uint8_t high, uint8_t low) {
  // 1.17 as a float is exactly 9814671 / 2^23; integer arithmetic keeps the product exact.
  const int64_t raw = high * 256 + low;
  return static_cast<int>(raw * 9814671 / 8388608);
}

int xbee_rx_decode(const uint8_t* frame, RxResult* r) {
  xbee_rx_reset(r);
  const Frame f(frame);
  const uint8_t type = xbee_from_acum(frame);
  if (type == 0) return 0;
  int result = 0;
  switch (type) {
    case 0x88:
      f.byte(r->frame_id, 4);
      f.copy(r->at_name, 5);
      f.byte(r->status, 7);
      result = r->status;
      break;
    case 0x8A:
      f.byte(r->status, 4);
      result = r->status;
      break;
    case 0x90:
      source(f, 4, r);
      f.byte(r->status, 14);
      result = deliver_data(f, RECEIVE_FIXED, r);
      break;
    case 0x91:
      source(f, 4, r);
      f.copy(r->zcl_header, 14);
      f.byte(r->status, 20);
      result = deliver_data(f, EXPLICIT_FIXED, r);
      break;
    case 0x92:
      source(f, 4, r);
      f.byte(r->status, 14);
      io_sample(f, 16, 18, 19, true, r);
      result = xbee_gpi_acum(frame) & 0xFF;
      break;
    case 0x94:
      source(f, 4, r);
      f.byte(r->status, 14);
      f.value(r->analog[0], 24);  // the temperature reading
      f.value(r->analog[1], 18);
      f.value(r->analog[2], 20);
      f.value(r->analog[3], 22);
      for (std::size_t i = 0; i < 11; ++i) f.byte(r->payload[i], 16 + i);
      break;
    case 0x95:
      source(f, 4, r);
      f.byte(r->status, 14);
      for (std::size_t i = 0; i < 20; ++i) f.byte(r->payload[i], 15 + i);
      result = node_role(f, *r);
      break;
    case 0x97:
      result = remote_answer(f, r);
      break;
  }
  if (r->frame_type == 0) r->frame_type = type;
  return result;
}

int xbee_rx_call(RxResult* result) {
  XbeeRxBuf frame{};
  if (CACHE_COUNTER > 0) {
    const std::size_t count = std::min<std::size_t>(CACHE_COUNTER, XBEE_CACHE_ENTRIES);
    frame = CACHE_MEM[0];
    for (std::size_t i = 1; i < count; ++i) CACHE_MEM[i - 1] = CACHE_MEM[i];
    CACHE_COUNTER = static_cast<uint8_t>(count - 1);
  } else if (xbee_at_rx(frame.data()) == 0) {
    xbee_rx_reset(result);
    return 0;
  }
  return xbee_rx_decode(frame.data(), result);
}
