#include "xbee/receive/dispatch.h"

#include <cstring>

#include "xbee/frame_layout.h"
#include "xbee/link/frame_rx.h"
#include "xbee/link/transaction.h"
#include "xbee/port/bytes.h"

namespace {

constexpr std::size_t PAYLOAD_MAX = 63;    // the last payload byte stays 0x00
constexpr uint8_t VOLTAGE_READING = 0xE1;  // the record's type for a "%V" answer

// The bytes of one frame buffer that the frame actually carried.  A buffer also holds the
// checksum and whatever an earlier frame left behind; none of that may turn into a field.
struct Frame {
  const uint8_t* b;
  std::size_t length;  // announced data length
  // Capped at XBEE_RX_DATA_MAX, so an oversized announced length cannot carry has() past the
  // stored data. It is computed from length, which must stay declared before it.
  std::size_t end;     // one past the last stored data byte

  explicit Frame(const uint8_t* buf)
      : b(buf),
        length(buf[XBEE_POS_LENGTH] * 256u + buf[XBEE_POS_LENGTH + 1]),
        end(XBEE_POS_DATA + (length < XBEE_RX_DATA_MAX ? length : XBEE_RX_DATA_MAX)) {}
  bool has(std::size_t pos, std::size_t count = 1) const { return pos + count <= end; }
  // An empty frame yields 0, which xbee_from_acum rejects as an unknown type.
  uint8_t type() const { return has(XBEE_POS_TYPE) ? b[XBEE_POS_TYPE] : 0; }
  // High byte first and unchecked: call has(pos, 2) before it.
  int word(std::size_t pos) const { return b[pos] * 256 + b[pos + 1]; }

  // All or nothing: a field cut short leaves the whole destination as it was. The destination's
  // size decides how many bytes are read.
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

// The short address directly follows the long one. Each is checked separately, so a truncated
// frame can supply the first without the second.
void source(const Frame& f, std::size_t at, RxResult* r) {
  f.copy(r->src_addr, at);
  f.copy(r->src_short, at + r->src_addr.size());
}

// Received data of a receive or explicit receive frame, from `first` on.  A frame shorter than
// its fixed part delivers nothing.
int deliver_data(const Frame& f, std::size_t first, RxResult* r) {
  const std::size_t fixed = first - XBEE_POS_DATA;  // frame data bytes before the received ones
  // Data that begins with 0x00 counts as none: the result is 0 and the payload keeps its reset
  // zeros.
  if (f.length <= fixed || f.b[first] == 0x00) return 0;
  std::size_t n = f.length - fixed;
  if (n > PAYLOAD_MAX) n = PAYLOAD_MAX;
  std::memcpy(r->payload.data(), f.b + first, n);  // fixed + 63 lies well inside 124
  return static_cast<int>(n);
}

// The sample that starts at `at`.  Every channel left out of the masks shifts the later
// analogue samples two bytes forward.
void io_sample(const Frame& f, std::size_t at, bool supply, RxResult* r) {
  const std::size_t d = at + XBEE_SAMPLE_DIGITAL_MASK;
  const std::size_t a = at + XBEE_SAMPLE_ANALOG_MASK;
  const std::size_t s = at + XBEE_SAMPLE_DIGITAL;
  if (!f.has(d, 2) || !f.has(a)) return;
  const std::size_t first = at + XBEE_SAMPLE_ANALOG;
  // Counts the two-byte samples absent so far. With no digital mask and analogue mask 0x05,
  // channel 0 is read at first - 2, channel 2 at first, and a supply voltage would follow at first
  // + 2.
  std::size_t missing = 0;
  if ((f.b[d] | f.b[d + 1]) != 0 && f.has(s, 2)) {
    // The mask clears the bits of channels that were not sampled. dio[1] takes the high byte,
    // dio[0] the low one.
    r->dio[1] = f.b[d] & f.b[s];
    r->dio[0] = f.b[d + 1] & f.b[s + 1];
    r->payload[0] = r->dio[0];
    r->payload[1] = r->dio[1];
  } else {
    missing = 1;
  }
  const uint8_t amask = f.b[a];
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t pos = first + 2 * j - 2 * missing;
    if ((amask >> j & 1) != 0 && f.has(pos, 2)) {
      r->analog[j] = f.word(pos);
      r->payload[2 + 2 * j] = f.b[pos];
      r->payload[3 + 2 * j] = f.b[pos + 1];
    } else {
      // 0xFF 0xFF marks a channel without a reading. Only a channel absent from the mask shifts
      // the later ones; an enabled one cut off by the frame's end still holds its place.
      r->payload[2 + 2 * j] = 0xFF;
      r->payload[3 + 2 * j] = 0xFF;
      if ((amask >> j & 1) == 0) ++missing;
    }
  }
  const std::size_t volt = first + 8 - 2 * missing;
  // The supply voltage comes after the last analogue sample and replaces channel 0 in analog[0];
  // the raw bytes of channel 0 remain in payload[2] and payload[3].
  if (supply && (amask & 0x80) != 0 && f.has(volt, 2))
    r->analog[0] = xbee_batt_acum(f.b[volt], f.b[volt + 1]);
}

// Falls back on r.status for a missing or unknown role byte, so the status must be decoded before
// this is called.
int node_role(const Frame& f, const RxResult& r) {
  if (!f.has(XBEE_POS_NODE_ROLE)) return r.status;
  switch (f.b[XBEE_POS_NODE_ROLE]) {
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
  f.byte(r->frame_id, XBEE_POS_FRAME_ID);
  source(f, XBEE_POS_REMOTE_SOURCE, r);
  f.copy(r->at_name, XBEE_POS_REMOTE_NAME);
  f.byte(r->status, XBEE_POS_REMOTE_STATUS);
  // A missing status byte leaves the 0xFF of the reset, so a truncated answer is returned like a
  // failed one and its value is not read.
  if (!f.has(XBEE_POS_REMOTE_STATUS) || r->status != 0) return r->status;
  constexpr std::size_t value = XBEE_POS_REMOTE_VALUE;
  if (r->at_name[0] == 'I' && r->at_name[1] == 'S') {
    // The value is laid out as in an I/O sample frame from its sample count on.
    constexpr std::size_t sample = value + XBEE_POS_IO_SAMPLE - XBEE_POS_IO_COUNT;
    constexpr std::size_t mask_low = sample + XBEE_SAMPLE_DIGITAL_MASK + 1;
    constexpr std::size_t digital_low = sample + XBEE_SAMPLE_DIGITAL + 1;
    io_sample(f, sample, false, r);
    // With an empty low mask this position may hold analogue data, but the AND then gives 0
    // anyway.
    return f.has(digital_low) ? f.b[mask_low] & f.b[digital_low] : 0;
  }
  if (r->at_name[0] == '%' && r->at_name[1] == 'V' && f.has(value, 2)) {
    r->dio[1] = f.b[value];
    r->dio[0] = f.b[value + 1];
    r->analog[0] = xbee_batt_acum(f.b[value], f.b[value + 1]);
    // Set here so that xbee_rx_decode, which fills in only a frame_type still 0, keeps it.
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
  r->doubtful = false;
}

// Returns the frame type, or 0 with the error noted in the link when the type is unknown.
// link.from changes only for types that carry a source address; after the others it still names
// the previous sender.
uint8_t xbee_from_acum(XbeeLink& link, const uint8_t* frame) {
  const Frame f(frame);
  const uint8_t type = f.type();
  switch (type) {
    case XBEE_FRAME_AT_RESPONSE:
    case XBEE_FRAME_MODEM_STATUS:
      return type;
    case XBEE_FRAME_RECEIVE:
    case XBEE_FRAME_EXPLICIT_RECEIVE:
    case XBEE_FRAME_IO_SAMPLE:
    case XBEE_FRAME_SENSOR_READ:
    case XBEE_FRAME_NODE_ID:
      f.copy(link.from, XBEE_POS_RX_SOURCE);
      return type;
    case XBEE_FRAME_REMOTE_AT_RESPONSE:
      f.copy(link.from, XBEE_POS_REMOTE_SOURCE);
      return type;
    default:
      strcopy(link.err_log.data(), "ERR:xbee_from");
      link.err_code = type;
      return 0;
  }
}

uint8_t xbee_from_acum(const uint8_t* frame) {
  return xbee_from_acum(xbee_default_link, frame);
}

// Returns -1 when there is nothing to evaluate. It classifies the frame itself, so it also updates
// link.from, and its error text replaces the one from xbee_from_acum.
int xbee_gpi_acum(XbeeLink& link, const uint8_t* frame) {
  const Frame f(frame);
  if (xbee_from_acum(link, frame) != XBEE_FRAME_IO_SAMPLE) {
    strcopy(link.err_log.data(), "ERR:xbee_gpi mode");
    link.err_code = f.type();
    return -1;
  }
  constexpr std::size_t sample = XBEE_POS_IO_SAMPLE;
  constexpr std::size_t dmask = sample + XBEE_SAMPLE_DIGITAL_MASK;
  constexpr std::size_t amask = sample + XBEE_SAMPLE_ANALOG_MASK;
  constexpr std::size_t digital_low = sample + XBEE_SAMPLE_DIGITAL + 1;
  if (!f.has(sample, 3)) return -1;
  const uint8_t dmask_low = f.b[dmask + 1];
  // Any low mask bit above bit 0 selects the digital result: mask 0x06 with sample 0x05 gives
  // 0x04. Otherwise the analogue test below decides.
  if ((dmask_low & 0xFE) != 0) return f.has(digital_low) ? dmask_low & f.b[digital_low] : -1;
  if ((f.b[amask] & 0x8E) == 0) return -1;
  // Which test this stands for is not known; it is passed on as the frame's result.  Without a
  // digital mask the first analogue sample takes the digital sample's place.
  const std::size_t first =
      (f.b[dmask] | dmask_low) == 0 ? sample + XBEE_SAMPLE_DIGITAL : sample + XBEE_SAMPLE_ANALOG;
  if (!f.has(first, 2)) return -1;
  // Bytes 0x06 0x01 give 0; 0x05 0x01 and 0x06 0x03 both give 1.
  return f.b[first] <= 5 || f.b[first + 1] > 2 ? 1 : 0;
}

int xbee_gpi_acum(const uint8_t* frame) {
  return xbee_gpi_acum(xbee_default_link, frame);
}

// Returns the first received data byte. A 0 may be that byte, a frame without data or a wrong
// type; only the wrong type is noted in the link.
uint8_t xbee_uart_acum(XbeeLink& link, const uint8_t* frame) {
  const Frame f(frame);
  const uint8_t type = xbee_from_acum(link, frame);
  const std::size_t at = type == XBEE_FRAME_RECEIVE            ? XBEE_POS_RX_DATA
                         : type == XBEE_FRAME_EXPLICIT_RECEIVE ? XBEE_POS_EXPLICIT_DATA
                                                               : 0;
  if (at == 0) {
    strcopy(link.err_log.data(), "ERR:xbee_uart mode");
    // Taken from the frame, because the local type is already 0 for an unknown one.
    link.err_code = f.type();
    return 0;
  }
  return f.has(at) ? f.b[at] : 0;
}

uint8_t xbee_uart_acum(const uint8_t* frame) {
  return xbee_uart_acum(xbee_default_link, frame);
}

int xbee_batt_acum(uint8_t high, uint8_t low) {
  // 1.17 as a float is exactly 9814671 / 2^23; integer arithmetic keeps the product exact.
  const int64_t raw = high * 256 + low;
  // The product needs 64 bits, and the division truncates: 3000 gives 3509, not 3510, as the
  // factor lies just below 1.17.
  return static_cast<int>(raw * 9814671 / 8388608);
}

// The result depends on the type: a status, a count of data bytes, an input state or a node role.
// An unknown type returns 0 and leaves the record in its reset state.
int xbee_rx_decode(XbeeLink& link, const uint8_t* frame, RxResult* r) {
  xbee_rx_reset(r);
  const Frame f(frame);
  const uint8_t type = xbee_from_acum(link, frame);
  if (type == 0) return 0;
  int result = 0;
  switch (type) {
    case XBEE_FRAME_AT_RESPONSE:
      f.byte(r->frame_id, XBEE_POS_FRAME_ID);
      f.copy(r->at_name, XBEE_POS_AT_NAME);
      f.byte(r->status, XBEE_POS_AT_STATUS);
      result = r->status;
      break;
    case XBEE_FRAME_MODEM_STATUS:
      f.byte(r->status, XBEE_POS_MODEM_STATUS);
      result = r->status;
      break;
    case XBEE_FRAME_RECEIVE:
      source(f, XBEE_POS_RX_SOURCE, r);
      f.byte(r->status, XBEE_POS_RX_OPTIONS);
      result = deliver_data(f, XBEE_POS_RX_DATA, r);
      break;
    case XBEE_FRAME_EXPLICIT_RECEIVE:
      source(f, XBEE_POS_RX_SOURCE, r);
      f.copy(r->zcl_header, XBEE_POS_EXPLICIT_HEADER);
      f.byte(r->status, XBEE_POS_EXPLICIT_OPTIONS);
      result = deliver_data(f, XBEE_POS_EXPLICIT_DATA, r);
      break;
    case XBEE_FRAME_IO_SAMPLE:
      source(f, XBEE_POS_RX_SOURCE, r);
      f.byte(r->status, XBEE_POS_RX_OPTIONS);
      io_sample(f, XBEE_POS_IO_SAMPLE, true, r);
      // The mask turns the -1 of a sample that could not be evaluated into 255.
      result = xbee_gpi_acum(link, frame) & 0xFF;
      break;
    case XBEE_FRAME_SENSOR_READ:
      source(f, XBEE_POS_RX_SOURCE, r);
      f.byte(r->status, XBEE_POS_RX_OPTIONS);
      // The temperature takes the first place; A/D 1 to 3 the others.
      f.value(r->analog[0], XBEE_POS_SENSOR_TEMPERATURE);
      for (std::size_t j = 1; j < 4; ++j) f.value(r->analog[j], XBEE_POS_SENSOR_AD + 2 * j);
      // Copied byte by byte, so a short frame still delivers what arrived. The first two of these
      // bytes reach the payload only, since analog[0] holds the temperature.
      for (std::size_t i = 0; i < 11; ++i) f.byte(r->payload[i], XBEE_POS_SENSOR_AD + i);
      break;
    case XBEE_FRAME_NODE_ID:
      source(f, XBEE_POS_RX_SOURCE, r);
      f.byte(r->status, XBEE_POS_RX_OPTIONS);
      for (std::size_t i = 0; i < 20; ++i) f.byte(r->payload[i], XBEE_POS_NODE_INFO + i);
      result = node_role(f, *r);
      break;
    case XBEE_FRAME_REMOTE_AT_RESPONSE:
      result = remote_answer(f, r);
      break;
  }
  if (r->frame_type == 0) r->frame_type = type;
  return result;
}

int xbee_rx_decode(const uint8_t* frame, RxResult* r) {
  return xbee_rx_decode(xbee_default_link, frame, r);
}

int xbee_rx_call(XbeeLink& link, RxResult* result) {
  XbeeRxBuf frame{};
  bool doubtful = false;
  if (xbee_cache_take(link, frame.data(), &doubtful) == 0) {
    if (xbee_at_rx(link, frame.data()) == 0) {
      xbee_rx_reset(result);
      return 0;
    }
    doubtful = link.rx_doubtful;
  }
  const int rc = xbee_rx_decode(link, frame.data(), result);
  result->doubtful = doubtful;
  return rc;
}

int xbee_rx_call(RxResult* result) {
  return xbee_rx_call(xbee_default_link, result);
}
