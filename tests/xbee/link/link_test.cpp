#include "xbee/link/link.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/link_port.h"
#include "support/memory_line.h"

namespace {

Bytes cat_frames(std::initializer_list<Bytes> frames) {
  Bytes out;
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// A second link works on its own state alone: the default one's names keep their values.
TEST(Link, AnInstanceKeepsItsStateToItself) {
  xbee_reset_globals();
  MemoryLine line;
  line.is_open = true;
  line.send(cat_frames({modem_status(2), at_response(1, "AI", 0x00, {0x00})}));
  XbeeLink link = xbee_link_new(line.ops());
  XbeeRxBuf buf{};

  ASSERT_EQ(xbee_tx_rx(link, "ATAI", buf.data(), 0), 1);
  EXPECT_EQ(line.received(),
            (std::vector<Bytes>{{0x7E, 0x00, 0x04, 0x08, 0x01, 0x41, 0x49, 0x6C}}));
  EXPECT_EQ(link.packet_id, 1);
  ASSERT_EQ(link.cache_count, 1);  // the modem status that came first
  EXPECT_EQ(link.cache[0][4], 2);

  // Nothing more comes: the failure is the link's, with its pause on the link's clock.
  const int64_t before = line.now();
  EXPECT_EQ(xbee_tx_rx(link, "ATVR", buf.data(), 0), 0);
  EXPECT_EQ(std::string(link.err_log.data()), "ERR:tx_rx no Rx Res.:VR");
  EXPECT_EQ(link.err_code, 12);
  EXPECT_GE(line.now() - before, 10 * 10 + 1000);

  EXPECT_EQ(xbee_at_rx(link, buf.data()), 0);
  EXPECT_EQ(link.counters.cut_short + link.counters.noise, 0u);
  xbee_clear_cache(link);
  EXPECT_EQ(link.cache_count, 0);

  EXPECT_EQ(PACKET_ID, 0);
  EXPECT_EQ(CACHE_COUNTER, 0);
  EXPECT_EQ(ERR_CODE, 0);
  EXPECT_EQ(ERR_LOG[0], '\0');
}

// What a program asks of a link instead of reading the layer's state: the held frames, the
// line's descriptor, bytes and path, the retry pace and the closing, on a memory line and on the
// real port.
TEST(Link, QueriesAnswerForTheLinksOwnLine) {
  MemoryLine line;
  XbeeLink link = xbee_link_new(line.ops());
  EXPECT_LT(xbee_link_fd(link), 0);
  EXPECT_FALSE(xbee_link_close(link));  // nothing open
  EXPECT_TRUE(xbee_link_set_path(link, "/dev/ttyUSB0"));
  EXPECT_STREQ(xbee_link_path(link), "/dev/ttyUSB0");
  EXPECT_FALSE(xbee_link_set_path(link, std::string(XBEE_PATH_MAX, 'x').c_str()));
  EXPECT_STREQ(xbee_link_path(link), "/dev/ttyUSB0");
  ASSERT_TRUE(xbee_link_open(link, 0));
  EXPECT_GE(xbee_link_fd(link), 0);
  line.send(cat_frames({modem_status(2), modem_status(6)}));
  XbeeRxBuf buf{};
  ASSERT_EQ(xbee_at_rx(link, buf.data()), 5);
  EXPECT_EQ(xbee_link_buffered(link), 6);
  ASSERT_EQ(xbee_cache_put(link, buf.data()), 1);
  EXPECT_EQ(xbee_link_held(link), 1);
  xbee_link_set_retry(link, 1234);
  EXPECT_EQ(xbee_link_retry_at(link), 1234);
  EXPECT_TRUE(xbee_link_close(link));
  EXPECT_LT(xbee_link_fd(link), 0);

  reset_link();
  PtyPair pty;
  EXPECT_TRUE(xbee_link_set_path(xbee_default_link, pty.slave_name.c_str()));
  EXPECT_EQ(std::string(xbee_com_path.data()), pty.slave_name);
  ASSERT_TRUE(xbee_link_open(xbee_default_link, 0));
  EXPECT_EQ(xbee_link_fd(xbee_default_link), xbeeComFd);
  ASSERT_TRUE(pty.write(modem_status(2)));
  EXPECT_EQ(sci_peek(4, 250), 2);
  EXPECT_EQ(xbee_link_buffered(xbee_default_link), 6);
  EXPECT_TRUE(xbee_link_close(xbee_default_link));
  EXPECT_LT(xbeeComFd, 0);
  close_link();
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
