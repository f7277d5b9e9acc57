#include "xbee/link/frame_rx.h"

#include <random>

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

// Every frame that `line` yields, in order, parsing it as the port would deliver it.
std::vector<Bytes> frames_in(const Bytes& line) {
  std::vector<Bytes> got;
  std::size_t pos = 0;
  while (pos < line.size()) {
    XbeeRxBuf buf{};
    std::size_t used = 0;
    const uint8_t r = xbee_rx_parse(std::span(line).subspan(pos), buf.data(), &used);
    if (r != 0) got.emplace_back(buf.begin(), buf.begin() + r + 1);
    if (used == 0) break;
    pos += used;
  }
  return got;
}

// An explicit receive from a sender whose address holds 7E bytes (API mode 1 does not escape).
Bytes reply(uint8_t n) {
  return api_frame({0x91, 0x00, 0x13, 0xA2, 0x00, 0x7E, 0x00, 0x7E, n,    0x12, 0x7E,
                    0x14, 0x14, 0xFD, 0x0C, 0x01, 0x04, 0x01, 0x18, 0x22, 0x01, 0x01,
                    0x40, 0x00, 0x25, n,    0x7E, 0x00, 0x03, 0x00, 0x00});
}

TEST(FrameParse, DamageLosesOnlyTheDamagedFrame) {
  const Bytes a = reply(1), b = reply(2), c = reply(3);
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes longer = reply(9), shorter = reply(9), cut = reply(9), start = reply(9);
  longer[2] ^= 0x40;   // length 0x1D -> 0x5D: the window covers the frames behind
  shorter[2] ^= 0x10;  // length 0x1D -> 0x0D: the window ends inside the frame
  cut.resize(17);
  start[0] ^= 0x01;
  const struct {
    const char* name;
    Bytes damage;
  } cases[] = {
      {"stray 7E 00", {0x7E, 0x00}},
      {"stray 7E 00 40", {0x7E, 0x00, 0x40}},
      {"stray bytes", {0x13, 0x7E, 0x01, 0x05, 0x7E}},
      {"longer length", longer},
      {"shorter length", shorter},
      {"cut short", cut},
      {"start flipped", start},
      {"bad checksum", corrupt_checksum(reply(9))},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(frames_in(join({a, k.damage, b, c})), (std::vector<Bytes>{a, b, c})) << k.name;
    EXPECT_EQ(frames_in(join({k.damage, k.damage, a, b})), (std::vector<Bytes>{a, b})) << k.name;
  }
}

TEST(FrameParse, BackToBackDamageOfEveryKind) {
  // One frame in ten damaged by a stray run, a flipped bit, or a cut, with no gap anywhere:
  // every intact frame comes out once, in order, and nothing else does.
  std::mt19937 rng(20261220);
  Bytes line;
  std::vector<Bytes> intact;
  for (int i = 0; i < 3000; ++i) {
    Bytes f = reply(static_cast<uint8_t>(i));
    f[26] = static_cast<uint8_t>(rng());
    f = api_frame(Bytes(f.begin() + 3, f.end() - 1));
    switch (rng() % 40) {
      case 0: {
        for (auto n = static_cast<unsigned>(1 + rng() % 6); n > 0; --n)
          line.push_back(rng() % 3 == 0 ? 0x7E : static_cast<uint8_t>(rng()));
        break;
      }
      case 1:
        f[rng() % f.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        line.insert(line.end(), f.begin(), f.end());
        continue;
      case 2:
        f.resize(1 + rng() % (f.size() - 1));
        line.insert(line.end(), f.begin(), f.end());
        continue;
      default:
        break;
    }
    line.insert(line.end(), f.begin(), f.end());
    intact.push_back(f);
  }
  const std::vector<Bytes> got = frames_in(line);
  std::size_t same = 0;
  while (same < got.size() && same < intact.size() && got[same] == intact[same]) ++same;
  EXPECT_EQ(got.size(), intact.size());
  EXPECT_EQ(same, intact.size()) << "first difference at intact frame " << same;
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

TEST_F(FrameRx, BadFramesAreDroppedAndTheFramesBehindThemRead) {
  Bytes line = corrupt_checksum(MODEM_STARTED);
  const Bytes long_frame = api_frame(counting(130));
  line.insert(line.end(), long_frame.begin(), long_frame.end());
  line.insert(line.end(), MODEM_STARTED.begin(), MODEM_STARTED.end());
  pty.write(line);
  XbeeRxBuf buf{};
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

TEST_F(FrameRx, ThroughThePortFramesBehindDamageAreTakenAtOnce) {
  // A stray 7E and a cut frame right in front: the port's buffer gives the bytes back to the
  // search, so both intact frames come in two calls, without waiting for quiet.
  const Bytes a = reply(1), b = reply(2);
  Bytes line = {0x7E, 0x00};
  line.insert(line.end(), a.begin(), a.begin() + 20);
  line.insert(line.end(), a.begin(), a.end());
  line.insert(line.end(), b.begin(), b.end());
  pty.write(line);
  XbeeRxBuf buf{};
  uint8_t first = 0, second = 0;
  const long ms = elapsed_ms([&] {
    first = xbee_at_rx(buf.data());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), buf.begin()));
    second = xbee_at_rx(buf.data());
  });
  EXPECT_EQ(first, a.size() - 1);
  EXPECT_EQ(second, b.size() - 1);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), buf.begin()));
  EXPECT_LT(ms, 40);
  EXPECT_EQ(sci_buffered(), 0);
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
