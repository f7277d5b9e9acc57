#include "xbee/link/frame_rx.h"

#include <array>

#include "xbee/frame_layout.h"

namespace {

constexpr uint8_t FIRST_BYTE_MS = 1;  // keeps a poll of an idle line cheap
constexpr uint8_t NEXT_BYTE_MS = XBEE_RX_BYTE_MS;
// Bytes one call may drop while it looks for a true start behind false ones; past it the call
// returns and the next one goes on, so a line of pure noise cannot hold the caller.
constexpr std::size_t RESCAN_MAX = 2 * (XBEE_RX_LENGTH_MAX + XBEE_FRAME_OVERHEAD);

enum class Candidate { Frame, BadChecksum, BadLayout, Incomplete, Cut };

// A byte that did not come in time, and (escaped mode) a delimiter where a frame byte belongs.
constexpr int MISSING = -1;
constexpr int CUT = -2;

// The frame whose start delimiter is byte `at`, checked without taking anything: its type must
// be one the module sends, its length must fit that type and its checksum must hold.  A byte that
// does not come within `timeout` makes it Incomplete; the type and length are judged as soon as
// they are here, so a false start is not waited for.  A delimiter inside an escaped frame cuts it.
// `*length` gets the frame's length as soon as it is known.
template <class Source>
Candidate check(Source& in, std::size_t at, uint8_t timeout, std::size_t* length) {
  const auto failed = [](int c) { return c == CUT ? Candidate::Cut : Candidate::Incomplete; };
  const int hi = in.peek(at + XBEE_POS_LENGTH, timeout);
  if (hi < 0) return failed(hi);
  const int lo = in.peek(at + XBEE_POS_LENGTH + 1, timeout);
  if (lo < 0) return failed(lo);
  const std::size_t l = static_cast<std::size_t>(hi) * 256u + static_cast<std::size_t>(lo);
  *length = l;
  if (l == 0 || l > XBEE_RX_LENGTH_MAX) return Candidate::BadLayout;
  const int type = in.peek(at + XBEE_POS_TYPE, timeout);
  if (type < 0) return failed(type);
  if (!xbee_frame_fits(static_cast<uint8_t>(type), l)) return Candidate::BadLayout;
  uint8_t sum = 0;
  for (std::size_t i = 0; i <= l; ++i) {
    const int c = in.peek(at + XBEE_POS_DATA + i, timeout);
    if (c < 0) return failed(c);
    sum = static_cast<uint8_t>(sum + c);
  }
  if (sum != 0xFF) return Candidate::BadChecksum;
  if (type == XBEE_FRAME_ROUTE_RECORD &&
      !xbee_route_record_agrees(l, static_cast<uint8_t>(in.peek(at + XBEE_POS_ROUTE_COUNT, 0))))
    return Candidate::BadLayout;
  return Candidate::Frame;
}

void count_drop(XbeeCounters& counters, Candidate k) {
  if (k == Candidate::BadChecksum) ++counters.bad_checksum;
  if (k == Candidate::BadLayout) ++counters.bad_layout;
  if (k == Candidate::Incomplete || k == Candidate::Cut) ++counters.cut_short;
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

// The frame at the front of a line in the escaped mode, byte by byte with its escapes undone:
// byte 0 is the delimiter, and a delimiter where a later byte belongs reads as CUT.
template <class Source>
struct Unescaped {
  static constexpr std::size_t BYTES = XBEE_RX_LENGTH_MAX + XBEE_FRAME_OVERHEAD;
  Source& raw;
  std::array<uint8_t, BYTES> value{};
  std::array<uint16_t, BYTES> after{};  // line bytes up to and including frame byte k
  std::size_t known = 0;

  int peek(std::size_t at, uint8_t timeout) {
    if (known == 0) {
      const int c = raw.peek(0, timeout);
      if (c < 0) return c;
      value[0] = static_cast<uint8_t>(c);
      after[0] = 1;
      known = 1;
    }
    while (known <= at && known < BYTES) {
      const std::size_t next = after[known - 1];
      int c = raw.peek(next, timeout);
      if (c < 0 || c == XBEE_START) return c < 0 ? c : CUT;
      std::size_t width = 1;
      if (c == XBEE_ESCAPE) {
        const int d = raw.peek(next + 1, timeout);
        if (d < 0 || d == XBEE_START) return d < 0 ? d : CUT;
        c = d ^ XBEE_ESCAPE_XOR;
        width = 2;
      }
      value[known] = static_cast<uint8_t>(c);
      after[known] = static_cast<uint16_t>(next + width);
      ++known;
    }
    return at < known ? int{value[at]} : MISSING;
  }
  void take(std::size_t n) { raw.take(n == 0 ? 0 : after[n - 1]); }
};

// Where the search for frames stands between calls: the link's counters and its doubt.
struct Search {
  XbeeCounters& counters;
  uint16_t& doubt_left;
  bool& doubtful;
  bool escaped;
};

// The first byte gets 1 ms, every later one of the frame 50 ms.  A candidate that passes check()
// is taken whole: what its data holds is data, even when it reads as a frame (mode 1 does not
// escape, so any node can send the bytes of one).  When a start turns out false only its
// delimiter is dropped, and the search goes on from the byte after it through what has already
// arrived, so the frames behind a damaged one are found however soon they follow; in mode 1 a
// frame found within the announced bytes of the false start is marked doubtful.  A start behind a
// false one whose bytes are not all here yet is left for the next call, which gives it the full
// byte timeouts.
template <class Source>
uint8_t receive(uint8_t* buf, Source& in, Search& s) {
  s.doubtful = false;
  const auto passed = [&](std::size_t n) {
    s.doubt_left = static_cast<uint16_t>(s.doubt_left > n ? s.doubt_left - n : 0);
  };
  const auto take = [&](std::size_t n) {
    in.take(n);
    passed(n);
  };
  int c = in.peek(0, FIRST_BYTE_MS);
  buf[0] = c < 0 ? 0x00 : static_cast<uint8_t>(c);
  if (c < 0) return 0;
  if (c != XBEE_START) {
    take(1);
    ++s.counters.noise;
    return 0;
  }
  for (std::size_t dropped = 0, starts = 0;; ++starts) {
    std::size_t length = 0;
    Candidate k = Candidate::Incomplete;
    if (s.escaped) {
      Unescaped<Source> frame{in};
      k = check(frame, 0, 0, &length);
      if (k == Candidate::Incomplete && starts == 0) {
        // A caller whose own wait watches the line comes back when more bytes are here.
        if (in.holds()) return 0;
        k = check(frame, 0, NEXT_BYTE_MS, &length);
      }
      if (k == Candidate::Frame) return store(frame, length, buf);
    } else {
      k = check(in, 0, 0, &length);
      if (k == Candidate::Incomplete && starts == 0) {
        if (in.holds()) return 0;
        k = check(in, 0, NEXT_BYTE_MS, &length);
      }
      if (k == Candidate::Frame) {
        s.doubtful = s.doubt_left > 0;
        passed(length + XBEE_FRAME_OVERHEAD);
        return store(in, length, buf);
      }
    }
    if (k == Candidate::Incomplete && starts > 0) return 0;
    if (!s.escaped) {
      // Its announced bytes, or the longest frame's when the length itself is what failed.
      const std::size_t window =
          (length > 0 && length <= XBEE_RX_LENGTH_MAX ? length : XBEE_RX_LENGTH_MAX) +
          XBEE_FRAME_OVERHEAD;
      if (window > s.doubt_left) s.doubt_left = static_cast<uint16_t>(window);
    }
    count_drop(s.counters, k);
    take(1);
    ++dropped;
    for (;;) {
      c = in.peek(0, 0);
      if (c < 0 || c == XBEE_START || dropped >= RESCAN_MAX) break;
      take(1);
      ++dropped;
      ++s.counters.noise;
    }
    if (c != XBEE_START || dropped >= RESCAN_MAX) return 0;
  }
}

struct Port {
  const XbeePortOps& ops;
  int peek(std::size_t at, uint8_t timeout) const { return ops.peek(ops.context, at, timeout); }
  void take(std::size_t n) const { ops.take(ops.context, n); }
  static bool holds() { return false; }
};

// The port without its waits: only what has arrived is looked at.  Unless `cut`, a frame still
// arriving is held (nothing taken, `held` set); with `cut` its missing bytes count as not come.
struct Arrived {
  const XbeePortOps& ops;
  bool cut;
  bool held = false;
  int peek(std::size_t at, uint8_t) const { return ops.peek(ops.context, at, 0); }
  void take(std::size_t n) const { ops.take(ops.context, n); }
  bool holds() {
    held = !cut;
    return held;
  }
};

// The end of `in` stands for a byte that never comes.
struct Span {
  std::span<const uint8_t> in;
  std::size_t pos = 0;
  int peek(std::size_t at, uint8_t) const { return pos + at < in.size() ? int{in[pos + at]} : -1; }
  void take(std::size_t n) { pos = n < in.size() - pos ? pos + n : in.size(); }
  static bool holds() { return false; }
};

}  // namespace

uint8_t xbee_at_rx(XbeeLink& link, uint8_t* buf) {
  Port port{link.port};
  Search s{link.counters, link.doubt_left, link.rx_doubtful, link.escaped};
  return receive(buf, port, s);
}

uint8_t xbee_rx_arrived(XbeeLink& link, uint8_t* buf, bool cut, bool* incomplete) {
  Arrived arrived{link.port, cut};
  Search s{link.counters, link.doubt_left, link.rx_doubtful, link.escaped};
  const uint8_t result = receive(buf, arrived, s);
  if (incomplete != nullptr) *incomplete = arrived.held;
  return result;
}

uint8_t xbee_at_rx(uint8_t* buf) {
  return xbee_at_rx(xbee_default_link, buf);
}

uint8_t xbee_rx_parse(XbeeLink& link, std::span<const uint8_t> in, uint8_t* buf,
                      std::size_t* used) {
  Span source{in};
  Search s{link.counters, link.doubt_left, link.rx_doubtful, link.escaped};
  const uint8_t result = receive(buf, source, s);
  if (used != nullptr) *used = source.pos;
  return result;
}

uint8_t xbee_rx_parse(std::span<const uint8_t> in, uint8_t* buf, std::size_t* used) {
  return xbee_rx_parse(xbee_default_link, in, buf, used);
}
