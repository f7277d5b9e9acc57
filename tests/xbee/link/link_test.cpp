#include "xbee/link/link.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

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

  static int peek(void*, std::size_t at, uint8_t) {
    return pos + at < in.size() ? in[pos + at] : -1;
  }
  static void take(void*, std::size_t n) { pos = std::min(in.size(), pos + n); }
  static uint8_t write(void*, const uint8_t* data, uint8_t len, bool) {
    out.insert(out.end(), data, data + len);
    return 1;
  }
  static uint8_t one(void*) { return 1; }
  static int zero(void*) { return 0; }
  static int32_t wait(void*, int32_t ms) { return clock += ms; }
  static int32_t now(void*) { return clock; }
  static bool wait_stop(void*, int32_t ms) {
    clock += ms;
    return false;
  }
  static bool no(void*) { return false; }

  static constexpr XbeePortOps ops = {nullptr, peek, take, write, one,       one,
                                      zero,    zero, wait, now,   wait_stop, no};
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

// A serial port of its own on the slave of `line`, closed with the test.
struct OwnPort {
  XbeePort port = xbee_port_new();
  explicit OwnPort(const PtyPair& line) {
    opened = xbee_port_init_path(port, line.slave_name.c_str());
  }
  ~OwnPort() { xbee_port_close(port); }
  OwnPort(const OwnPort&) = delete;
  OwnPort& operator=(const OwnPort&) = delete;
  uint8_t opened = 0;
};

// Runs `commands` on `link` in order: their results.
std::vector<uint8_t> run_commands(XbeeLink& link, const std::vector<const char*>& commands) {
  std::vector<uint8_t> results;
  XbeeRxBuf buf{};
  for (const char* c : commands) results.push_back(xbee_tx_rx(link, c, buf.data(), 0));
  return results;
}

std::vector<std::string> commands_of(const std::vector<Bytes>& frames) {
  std::vector<std::string> out;
  for (const Bytes& f : frames) out.push_back(frame_command(f) + ":" + std::to_string(frame_id(f)));
  return out;
}

// Two links on two serial lines, working at the same time: each writes to its own line only,
// takes only the frames its own module sent, and keeps its own cache, frame id and error text.
// The default link and its port are left as they were.
TEST(Link, TwoLinksOnTwoLinesAtOnce) {
  reset_link();
  PtyPair line_a;
  PtyPair line_b;
  OwnPort port_a(line_a);
  OwnPort port_b(line_b);
  ASSERT_EQ(port_a.opened, 1);
  ASSERT_EQ(port_b.opened, 1);
  ASSERT_NE(port_a.port.fd, port_b.port.fd);

  FakeModule module_a(line_a, coordinator_handler());
  // Module B never answers the version.
  const FakeModule::Handler answer = coordinator_handler();
  FakeModule module_b(line_b, [answer](const Bytes& f) {
    return frame_command(f) == "VR" ? std::vector<Reply>{} : answer(f);
  });
  // Each module reports a status of its own before anything is asked.
  module_a.send(modem_status(2));
  module_b.send(modem_status(6));

  XbeeLink link_a = xbee_link_on(port_a.port);
  XbeeLink link_b = xbee_link_on(port_b.port);
  std::vector<uint8_t> run_a;
  std::vector<uint8_t> run_b;
  std::thread a([&] { run_a = run_commands(link_a, {"ATAI", "ATSH", "ATSL"}); });
  std::thread b([&] { run_b = run_commands(link_b, {"ATAI", "ATVR"}); });
  a.join();
  b.join();

  EXPECT_EQ(run_a, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(run_b, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(commands_of(module_a.received()), (std::vector<std::string>{"AI:1", "SH:2", "SL:3"}));
  EXPECT_EQ(commands_of(module_b.received()), (std::vector<std::string>{"AI:1", "VR:2"}));

  EXPECT_EQ(link_a.packet_id, 3);
  EXPECT_EQ(link_b.packet_id, 2);
  ASSERT_EQ(link_a.cache_count, 1);
  EXPECT_EQ(link_a.cache[0][4], 2);
  ASSERT_EQ(link_b.cache_count, 1);
  EXPECT_EQ(link_b.cache[0][4], 6);
  EXPECT_EQ(std::string(link_a.err_log.data()), "");
  EXPECT_EQ(link_a.err_code, 0);
  EXPECT_EQ(std::string(link_b.err_log.data()), "ERR:tx_rx no Rx Res.:VR");
  EXPECT_EQ(link_b.err_code, 12);
  EXPECT_EQ(xbee_port_buffered(port_a.port) + xbee_port_buffered(port_b.port), 0);

  EXPECT_EQ(PACKET_ID, 0);
  EXPECT_EQ(CACHE_COUNTER, 0);
  EXPECT_EQ(ERR_LOG[0], '\0');
  EXPECT_LT(xbeeComFd, 0);
}

}  // namespace
