#include "xbee/link/frame_rx.h"

#include "xbee/xbee.h"

namespace {

constexpr int FIRST_BYTE_MS = 1;  // keeps a poll of an idle line cheap
constexpr int NEXT_BYTE_MS = 50;

// `next(timeout_ms)` gives the next byte or -1.  A byte that does not come ends the frame at
// once: counting it as 0x00 would let noise such as 7E FF FF hold the program for 65536 waits,
// and would accept a cut-short frame whose missing bytes happen to sum right.
template <class Next>
uint8_t receive(uint8_t* buf, Next next) {
  int c = next(FIRST_BYTE_MS);
  buf[0] = c < 0 ? 0x00 : static_cast<uint8_t>(c);
  if (c != 0x7E) return 0;
  for (std::size_t i = 1; i <= 2; ++i) {
    c = next(NEXT_BYTE_MS);
    if (c < 0) return 0;
    buf[i] = static_cast<uint8_t>(c);
  }
  const std::size_t length = buf[1] * 256u + buf[2];
  const std::size_t kept = length < XBEE_RX_DATA_MAX ? length : XBEE_RX_DATA_MAX;
  uint8_t sum = 0;
  // Bytes past the 124 kept ones are read to stay in step with the stream and still count.
  for (std::size_t i = 0; i <= length; ++i) {
    c = next(NEXT_BYTE_MS);
    if (c < 0) return 0;
    sum = static_cast<uint8_t>(sum + c);
    if (i < kept) buf[3 + i] = static_cast<uint8_t>(c);
  }
  buf[3 + kept] = static_cast<uint8_t>(c);  // the checksum, counted in `sum` above
  return sum == 0xFF ? static_cast<uint8_t>(kept + 3) : 0;
}

}  // namespace

uint8_t xbee_at_rx(uint8_t* buf) {
  return receive(buf, [](int timeout_ms) { return sci_getc(static_cast<uint8_t>(timeout_ms)); });
}

uint8_t xbee_rx_parse(std::span<const uint8_t> in, uint8_t* buf, std::size_t* used) {
  std::size_t pos = 0;
  const uint8_t result = receive(buf, [&](int) { return pos < in.size() ? int{in[pos++]} : -1; });
  if (used != nullptr) *used = pos;
  return result;
}
