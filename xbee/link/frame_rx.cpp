#include "xbee/link/frame_rx.h"

#include "xbee/frame_layout.h"
#include "xbee/xbee.h"

namespace {

constexpr uint8_t FIRST_BYTE_MS = 1;  // keeps a poll of an idle line cheap
constexpr uint8_t NEXT_BYTE_MS = 50;
// Bytes one call may drop while it looks for a true start behind false ones; past it the call
// returns and the next one goes on, so a line of pure noise cannot hold the caller.
constexpr std::size_t RESCAN_MAX = 2 * (XBEE_RX_LENGTH_MAX + XBEE_FRAME_OVERHEAD);

enum class Candidate { Frame, False, Incomplete };

// The frame whose start delimiter is input byte `at`, checked without taking anything: its
// length must be one the module can send and its checksum must hold.  A byte that does not come
// within `timeout` makes it Incomplete.  `*length` gets its length when it is a Frame.
template <class Source>
Candidate check(Source& in, std::size_t at, uint8_t timeout, std::size_t* length) {
  const int hi = in.peek(at + XBEE_POS_LENGTH, timeout);
  if (hi < 0) return Candidate::Incomplete;
  const int lo = in.peek(at + XBEE_POS_LENGTH + 1, timeout);
  if (lo < 0) return Candidate::Incomplete;
  const std::size_t l = static_cast<std::size_t>(hi) * 256u + static_cast<std::size_t>(lo);
  if (l > XBEE_RX_LENGTH_MAX) return Candidate::False;
  uint8_t sum = 0;
  for (std::size_t i = 0; i <= l; ++i) {
    const int c = in.peek(at + XBEE_POS_DATA + i, timeout);
    if (c < 0) return Candidate::Incomplete;
    sum = static_cast<uint8_t>(sum + c);
  }
  if (sum != 0xFF) return Candidate::False;
  *length = l;
  return Candidate::Frame;
}

// True when what comes at input byte `at` fits the end of a true frame: nothing more on hand
// yet, or a start that may be a frame.
template <class Source>
bool ends_well(Source& in, std::size_t at) {
  const int c = in.peek(at, 0);
  if (c < 0) return true;
  std::size_t length = 0;
  return c == XBEE_START && check(in, at, 0, &length) != Candidate::False;
}

// A start whose window sums right by chance (a stray 0x7E, a length with a flipped bit, a frame
// cut short: one in 256) covers the true frames behind it.  In API mode 1 a 0x7E inside a true
// frame is common too, and its window may sum right by the same chance.  So a candidate that
// holds the start of another valid frame is weighed against it: the outer one is false when the
// inner one ends inside it, or when the inner one ends well and the outer one does not.  Only
// bytes on hand count.
template <class Source>
bool holds_a_frame(Source& in, std::size_t length) {
  const std::size_t end = length + XBEE_FRAME_OVERHEAD;
  for (std::size_t p = 1; p < end; ++p) {
    if (in.peek(p, 0) != XBEE_START) continue;
    std::size_t inner = 0;
    if (check(in, p, 0, &inner) != Candidate::Frame) continue;
    const std::size_t inner_end = p + inner + XBEE_FRAME_OVERHEAD;
    if (inner_end <= end) return true;
    if (!ends_well(in, end) && ends_well(in, inner_end)) return true;
  }
  return false;
}

// True when a valid frame followed by another start lies on hand after the front: the start at
// the front, still waiting for bytes, is then a false one (a true frame does not hold another).
template <class Source>
bool frame_on_hand_behind(Source& in) {
  for (std::size_t p = 1; p <= RESCAN_MAX; ++p) {
    const int c = in.peek(p, 0);
    if (c < 0) return false;
    std::size_t length = 0;
    if (c == XBEE_START && check(in, p, 0, &length) == Candidate::Frame &&
        in.peek(p + length + XBEE_FRAME_OVERHEAD, 0) == XBEE_START &&
        ends_well(in, p + length + XBEE_FRAME_OVERHEAD))
      return true;
  }
  return false;
}

// Copies the frame at the front of the input into `buf` and takes it.
template <class Source>
uint8_t store(Source& in, std::size_t length, uint8_t* buf) {
  const std::size_t kept = length < XBEE_RX_DATA_MAX ? length : XBEE_RX_DATA_MAX;
  for (std::size_t i = 0; i < XBEE_POS_DATA + kept; ++i)
    buf[i] = static_cast<uint8_t>(in.peek(i, 0));
  // Bytes past the 124 kept ones are consumed and were counted in the checksum.
  buf[XBEE_POS_DATA + kept] = static_cast<uint8_t>(in.peek(XBEE_POS_DATA + length, 0));
  in.take(length + XBEE_FRAME_OVERHEAD);
  return static_cast<uint8_t>(XBEE_POS_DATA + kept);
}

// The first byte gets 1 ms, every later one of the frame 50 ms.  When a start turns out false
// (checksum, impossible length, a byte that never came) only its delimiter is dropped, and the
// search goes on from the byte after it through what has already arrived, so the frames behind a
// damaged one are found however soon they follow.  A start behind a false one whose bytes are
// not all here yet is left for the next call, which gives it the full byte timeouts.
template <class Source>
uint8_t receive(uint8_t* buf, Source& in) {
  int c = in.peek(0, FIRST_BYTE_MS);
  buf[0] = c < 0 ? 0x00 : static_cast<uint8_t>(c);
  if (c < 0) return 0;
  if (c != XBEE_START) {
    in.take(1);
    return 0;
  }
  for (std::size_t dropped = 0, starts = 0;; ++starts) {
    std::size_t length = 0;
    Candidate k = check(in, 0, 0, &length);
    if (k == Candidate::Incomplete && !frame_on_hand_behind(in)) {
      if (starts > 0) return 0;
      k = check(in, 0, NEXT_BYTE_MS, &length);
    }
    if (k == Candidate::Frame && !holds_a_frame(in, length)) return store(in, length, buf);
    in.take(1);
    ++dropped;
    for (;;) {
      c = in.peek(0, 0);
      if (c < 0 || c == XBEE_START || dropped >= RESCAN_MAX) break;
      in.take(1);
      ++dropped;
    }
    if (c != XBEE_START || dropped >= RESCAN_MAX) return 0;
  }
}

struct Port {
  int peek(std::size_t at, uint8_t timeout) { return sci_peek(at, timeout); }
  void take(std::size_t n) { sci_take(n); }
};

// The end of `in` stands for a byte that never comes.
struct Span {
  std::span<const uint8_t> in;
  std::size_t pos = 0;
  int peek(std::size_t at, uint8_t) const { return pos + at < in.size() ? int{in[pos + at]} : -1; }
  void take(std::size_t n) { pos = n < in.size() - pos ? pos + n : in.size(); }
};

}  // namespace

uint8_t xbee_at_rx(uint8_t* buf) {
  Port port;
  return receive(buf, port);
}

uint8_t xbee_rx_parse(std::span<const uint8_t> in, uint8_t* buf, std::size_t* used) {
  Span source{in};
  const uint8_t result = receive(buf, source);
  if (used != nullptr) *used = source.pos;
  return result;
}
