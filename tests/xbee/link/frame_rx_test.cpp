#include "xbee/link/frame_rx.h"

#include "support/link_port.h"

namespace {

const Bytes MODEM_STARTED = {0x7E, 0x00, 0x02, 0x8A, 0x06, 0x6F};

Bytes counting(std::size_t n) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i + 1);
  return data;
}

TEST(FrameParse, ResultAndConsumedBytes) {
  struct Case {
    const char* name;
    Bytes in;
    uint8_t result;
    std::size_t used;
  };
  const Bytes long_frame = api_frame(counting(130));
  const Bytes whole = api_frame(counting(10));
  const Bytes cut(whole.begin(), whole.begin() + 12);  // last data byte and checksum never come
  const Case cases[] = {
      {"nothing", {}, 0, 0},
      {"stray byte", {0x55, 0x7E}, 0, 1},
      {"length 0", {0x7E, 0x00, 0x00, 0xFF}, 3, 4},
      {"modem status", MODEM_STARTED, 5, 6},
      {"wrong checksum consumes the frame", corrupt_checksum(MODEM_STARTED), 0, 6},
      {"length 130", long_frame, 127, long_frame.size()},
      {"length 130, wrong checksum", corrupt_checksum(long_frame), 0, long_frame.size()},
      {"cut short", cut, 0, cut.size()},
      {"7E FF FF then silence", {0x7E, 0xFF, 0xFF}, 0, 3},
      // Missing bytes are not zeros: read as zeros this would pass as 7E 00 02 FF 00 00.
      {"missing bytes that would sum right", {0x7E, 0x00, 0x02, 0xFF}, 0, 4},
      {"frame then more", {0x7E, 0x00, 0x00, 0xFF, 0x7E}, 3, 4},
  };
  for (const Case& c : cases) {
    XbeeRxBuf buf{};
    std::size_t used = 99;
    EXPECT_EQ(xbee_rx_parse(c.in, buf.data(), &used), c.result) << c.name;
    EXPECT_EQ(used, c.used) << c.name;
  }
}

TEST(FrameParse, LongFrameKeeps124DataBytesAndTheChecksum) {
  const Bytes frame = api_frame(counting(130));
  XbeeRxBuf buf{};
  ASSERT_EQ(xbee_rx_parse(frame, buf.data(), nullptr), 127);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 127, frame.begin()));
  EXPECT_EQ(buf[127], frame.back());
}

using FrameRx = LinkPortTest;

TEST_F(FrameRx, IdleLineAndStrayByte) {
  XbeeRxBuf buf;
  buf.fill(0xAA);
  EXPECT_EQ(xbee_at_rx(buf.data()), 0);
  EXPECT_EQ(buf[0], 0x00);

  Bytes line = {0x55};
  line.insert(line.end(), MODEM_STARTED.begin(), MODEM_STARTED.end());
  pty.write(line);
  EXPECT_EQ(xbee_at_rx(buf.data()), 0);
  EXPECT_EQ(buf[0], 0x55);
  EXPECT_EQ(xbee_at_rx(buf.data()), 5);
  EXPECT_TRUE(std::equal(MODEM_STARTED.begin(), MODEM_STARTED.end(), buf.begin()));
}

TEST_F(FrameRx, BadFramesAreConsumedWholeAndTheNextOneIsRead) {
  Bytes line = corrupt_checksum(MODEM_STARTED);
  const Bytes long_frame = api_frame(counting(130));
  line.insert(line.end(), long_frame.begin(), long_frame.end());
  line.insert(line.end(), MODEM_STARTED.begin(), MODEM_STARTED.end());
  pty.write(line);
  XbeeRxBuf buf{};
  EXPECT_EQ(xbee_at_rx(buf.data()), 0);
  EXPECT_EQ(xbee_at_rx(buf.data()), 127);
  EXPECT_EQ(buf[127], long_frame.back());
  EXPECT_EQ(xbee_at_rx(buf.data()), 5);
}

TEST_F(FrameRx, MissingByteEndsTheFrameAtOnce) {
  struct Case {
    const char* name;
    Bytes head;
  };
  Bytes cut = MODEM_STARTED;
  cut.pop_back();
  const Case cases[] = {{"cut short", cut}, {"7E FF FF then silence", {0x7E, 0xFF, 0xFF}}};
  for (const Case& c : cases) {
    pty.write(c.head);
    XbeeRxBuf buf{};
    uint8_t result = 1;
    const long ms = elapsed_ms([&] { result = xbee_at_rx(buf.data()); });
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_LT(ms, 300) << c.name;
    pty.write(MODEM_STARTED);
    EXPECT_EQ(xbee_at_rx(buf.data()), 5) << c.name;
  }
}

TEST_F(FrameRx, AddressesHoldingDelimiterBytesAreReadByLength) {
  // Mode 1 does not escape, so 7E and 7D inside a frame are plain data.
  const Bytes data = {0x91, 0x00, 0x7E, 0x7D, 0x00, 0x7E, 0x7E, 0x7D, 0x7D, 0x7E, 0x7D,
                      0xE8, 0xE8, 0xFD, 0x0C, 0x01, 0x04, 0x01, 0x18, 0x7E, 0x7D};
  const Bytes frame = api_frame(data);
  pty.write(frame);
  XbeeRxBuf buf{};
  ASSERT_EQ(xbee_at_rx(buf.data()), frame.size() - 1);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buf.begin()));
}

}  // namespace
