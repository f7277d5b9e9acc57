#include "xbee/link/link.h"

#include <algorithm>
#include <string>

#include "support/link_port.h"

namespace {

Bytes cat_frames(std::initializer_list<Bytes> frames) {
  Bytes out;
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// A line in memory behind a link of its own: what the module sends is queued in `in`, what the
// link writes lands in `out`, and the clock moves only by the link's own waits.
struct MemoryLine {
  static inline Bytes in;
  static inline std::size_t pos = 0;
  static inline Bytes out;
  static inline int32_t clock = 0;

  static int peek(std::size_t at, uint8_t) { return pos + at < in.size() ? in[pos + at] : -1; }
  static void take(std::size_t n) { pos = std::min(in.size(), pos + n); }
  static uint8_t write(const uint8_t* data, uint8_t len, bool) {
    out.insert(out.end(), data, data + len);
    return 1;
  }
  static uint8_t one() { return 1; }
  static int zero() { return 0; }
  static int32_t wait(int32_t ms) { return clock += ms; }
  static int32_t now() { return clock; }
  static bool wait_stop(int32_t ms) {
    clock += ms;
    return false;
  }
  static bool no() { return false; }

  static constexpr XbeePortOps ops = {peek, take, write, one,       one, zero,
                                      zero, wait, now,   wait_stop, no};
};

// A second link works on its own state alone: the default one's names keep their values.
TEST(Link, AnInstanceKeepsItsStateToItself) {
  xbee_reset_globals();
  MemoryLine::in = cat_frames({modem_status(2), at_response(1, "AI", 0x00, {0x00})});
  MemoryLine::pos = 0;
  MemoryLine::out.clear();
  XbeeLink link = xbee_link_new(MemoryLine::ops);
  XbeeRxBuf buf{};

  ASSERT_EQ(xbee_tx_rx(link, "ATAI", buf.data(), 0), 1);
  EXPECT_EQ(MemoryLine::out, (Bytes{0x7E, 0x00, 0x04, 0x08, 0x01, 0x41, 0x49, 0x6C}));
  EXPECT_EQ(link.packet_id, 1);
  ASSERT_EQ(link.cache_count, 1);  // the modem status that came first
  EXPECT_EQ(link.cache[0][4], 2);

  // Nothing more comes: the failure is the link's, with its pause on the link's clock.
  const int32_t before = MemoryLine::clock;
  EXPECT_EQ(xbee_tx_rx(link, "ATVR", buf.data(), 0), 0);
  EXPECT_EQ(std::string(link.err_log.data()), "ERR:tx_rx no Rx Res.:VR");
  EXPECT_EQ(link.err_code, 12);
  EXPECT_GE(MemoryLine::clock - before, 10 * 10 + 1000);

  EXPECT_EQ(xbee_at_rx(link, buf.data()), 0);
  EXPECT_EQ(link.counters.cut_short + link.counters.noise, 0u);
  xbee_clear_cache(link);
  EXPECT_EQ(link.cache_count, 0);

  EXPECT_EQ(PACKET_ID, 0);
  EXPECT_EQ(CACHE_COUNTER, 0);
  EXPECT_EQ(ERR_CODE, 0);
  EXPECT_EQ(ERR_LOG[0], '\0');
}

}  // namespace
